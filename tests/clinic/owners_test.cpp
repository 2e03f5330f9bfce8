/*
 * Runs the owner commands under staff, vet and admin sessions and compares answers, refusals and
 * audit rows with exact expected values. Tests that need known ids insert their rows with plain
 * SQL, which writes no audit row; the others take the id that create_owner answers and build the
 * expected JSON around it. Comparing dumped JSON pins key order and nulls as well as values, while
 * comparing a string of ids pins which rows come back and in what order.
 */
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <regex>

#include "clinic/front_desk.h"

namespace kestrova::test {
namespace {

using Owners = FrontDesk;

// A phone left out and a null phone both read back as null, but an empty string stays an empty
// string. Names are not trimmed, and a negative createdAt is kept.
TEST_F(Owners, StoresNameAndPhoneUnchanged) {
  std::string a = app->ok("create_owner", with({{"name", "Ann Lee"}, {"createdAt", 1700000000}}, staff));
  std::string b = app->ok("create_owner", with({{"name", ""}, {"phone", ""}, {"createdAt", 5}}, vet));
  std::string c = app->ok("create_owner", with({{"name", "   "}, {"phone", nullptr}, {"createdAt", -1}}, admin));
  // regex_match must cover the whole string, so a longer id or lower-case hex digits would fail.
  EXPECT_TRUE(std::regex_match(a, std::regex("KD-[0-9A-F]{8}")));

  // The dates fall from 1700000000 to 5 to -1, so the order a, b, c is that of creation, not of
  // date or name.
  std::string want = R"([{"id":")" + a + R"(","name":"Ann Lee","phone":null,"created_at":1700000000},)" + R"({"id":")" +
                     b + R"(","name":"","phone":"","created_at":5},)" + R"({"id":")" + c +
                     R"(","name":"   ","phone":null,"created_at":-1}])";
  EXPECT_EQ(app->ok("get_owners", with(json::object(), vet)).dump(), want);
  EXPECT_EQ(audit(), (std::vector<AuditRow>{{staff_id, "create_owner", a, "Created owner: Ann Lee"},
                                            {vet_id, "create_owner", b, "Created owner: "},
                                            {"U-000001", "create_owner", c, "Created owner:    "}}));
}

TEST_F(Owners, UpdateReplacesNameAndPhoneOnly) {
  std::string id = app->ok("create_owner", with({{"name", "Ann"}, {"phone", "555"}, {"createdAt", 42}}, staff));
  // The call sends no phone, and that clears the stored "555" to null; created_at stays 42.
  EXPECT_TRUE(app->ok("update_owner", with({{"id", id}, {"name", "Ann B"}}, vet)).is_null());
  EXPECT_EQ(app->ok("get_owners_by_ids", with({{"ownerIds", {id}}}, staff)).dump(),
            R"([{"id":")" + id + R"(","name":"Ann B","phone":null,"created_at":42}])");

  // An unknown id is refused and leaves no audit row.
  EXPECT_EQ(app->err("update_owner", with({{"id", "KD-NOBODY0"}, {"name", "X"}, {"phone", "1"}}, vet)),
            "Owner not found");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM owners"), 1);
  auto log = audit();
  // ASSERT stops the test here if a row is missing, before log[1] could read past the end.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], (AuditRow{vet_id, "update_owner", id, "Updated owner: Ann B"}));
}

TEST_F(Owners, ListSearchesAndPages) {
  sql("INSERT INTO owners (id, name, phone, created_at) VALUES "
      "('O1', 'Ann Lee', '555-0101', 1), ('O2', 'Bob Stone', NULL, 2), ('O3', 'Cara 55', '0202', 3), "
      "('O4', 'dan lee', '9955', 4), ('O5', 'Eve', '1234', 5)");
  // Paging applies to the rows the search leaves: "55" finds O1, O3 and O4, so limit 2 with offset
  // 1 gives O3 and O4. If "_" were a wildcard, "5_0" would match the "5-0" in O1's phone.
  struct Case {
    const char* name;
    json args;        // limit / offset / search as the page sends them
    const char* ids;  // expected owner ids, in answer order
  } cases[] = {
      {"all absent", json::object(), "O1 O2 O3 O4 O5"},
      {"all null", {{"limit", nullptr}, {"offset", nullptr}, {"search", nullptr}}, "O1 O2 O3 O4 O5"},
      {"name or phone", {{"search", "55"}}, "O1 O3 O4"},
      {"search paged", {{"search", "55"}, {"limit", 2}, {"offset", 1}}, "O3 O4"},
      {"ASCII case ignored", {{"search", "LEE"}}, "O1 O4"},
      {"empty search is none", {{"search", ""}}, "O1 O2 O3 O4 O5"},
      {"a blank is used as is", {{"search", " "}}, "O1 O2 O3 O4"},
      {"_ matches itself only", {{"search", "5_0"}}, ""},
      {"% matches itself only", {{"search", "%"}}, ""},
      {"no match", {{"search", "zzz"}}, ""},
      {"limit zero", {{"limit", 0}}, ""},
      {"limit only", {{"limit", 2}}, "O1 O2"},
      {"offset only", {{"offset", 3}}, "O4 O5"},
      {"negative limit is none", {{"limit", -1}, {"offset", 4}}, "O5"},
      {"negative offset is zero", {{"offset", -3}, {"limit", 1}}, "O1"},
      {"offset past the end", {{"offset", 9}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(app->ok("get_owners", with(c.args, staff))), c.ids) << c.name;
}

TEST_F(Owners, ReadsByIds) {
  sql("INSERT INTO owners (id, name, phone, created_at) VALUES ('O1', 'Ann', NULL, 1), ('O2', 'Bob', '7', 2)");
  auto by_ids = [&](json list) { return ids_of(app->ok("get_owners_by_ids", with({{"ownerIds", list}}, vet))); };
  EXPECT_EQ(by_ids(json::array()), "");
  EXPECT_EQ(by_ids({"O2", "O1"}), "O1 O2");  // table order, not list order
  EXPECT_EQ(by_ids({"O1", "O1", "nope"}), "O1");

  // More ids than the engine takes as parameters: the list is one parameter.
  int max_vars = 0;
  {
    // A new value of -1 makes sqlite3_limit report the limit without changing it. The block
    // releases the lock before by_ids runs its command.
    auto l = app->lock();
    max_vars = sqlite3_limit(l.db().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  }
  // Only the last entry is O2, so finding it proves the list was read to its end.
  std::vector<std::string> many(max_vars + 1, "O1");
  many.back() = "O2";
  EXPECT_EQ(by_ids(many), "O1 O2");
}

TEST_F(Owners, OnlyAdminsDelete) {
  sql("INSERT INTO owners (id, name, created_at) VALUES ('O1', 'Ann', 1)");
  EXPECT_EQ(app->err("delete_owner", with({{"id", "O1"}}, staff)),
            "Permission denied: User role 'staff' is not authorized for this action");
  EXPECT_EQ(app->err("delete_owner", with({{"id", "O1"}}, vet)),
            "Permission denied: User role 'vet' is not authorized for this action");
  EXPECT_EQ(app->err("create_owner", with({{"name", "Bo"}, {"createdAt", 1}}, "not-a-session")),
            "Invalid or expired session");
  // O1 survives both refused deletes, and the create with a bad session added nothing.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM owners"), 1);
  EXPECT_TRUE(audit().empty());

  // An id that names no owner is refused and leaves no audit row.
  EXPECT_EQ(app->err("delete_owner", with({{"id", "KD-GONE0000"}}, admin)), "Owner not found");
  EXPECT_TRUE(audit().empty());
}

}  // namespace
}  // namespace kestrova::test
