// The snapshot's texts and reals, the rows it leaves out and its breaking off at a
// table that cannot be read, through the hub's request path in this process.
#include <gtest/gtest.h>

#include "backup/snapshot.h"  // compiled beside the hub's snapshot: their names must not clash
#include "hub/server.h"
#include "hub/snapshot.h"
#include "hub_client.h"
#include "spoke/snapshot_reader.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

struct Pulled {
  int status;
  std::string text;  // opened
  bool broken_off = false;  // the stream ended in a failure
};

Pulled pull(TestApp& app, const std::string& request = "{}") {
  HubServer server({app.rt.state.db, kHubToken, app.rt.data_dir, app.rt.devices, nullptr});
  HttpRequest r{"GET", "/sync/pull", {{"content-type", "application/json"}}, seal(request), ""};
  HttpResponse a = server.handle(r);
  std::string body = a.body;
  bool broken = false;
  if (a.stream) {  // long answers are sealed while they are sent
    struct Collect : StreamWriter {
      std::string text;
      bool write(std::string_view c) override { return text.append(c), true; }
      bool open() const override { return true; }
    } out;
    if (a.before_stream)
      if (auto instead = a.before_stream(out)) return {instead->status, instead->body};
    try {
      a.stream(out);
    } catch (const std::exception&) {
      broken = true;
    }
    body = out.text;
  }
  return {a.status, body.empty() ? "" : open_envelope(body).value_or("<does not open>"), broken};
}

// A number is never written as null (the spoke's reader refuses a whole
// snapshot for one): a row with an infinite one is left out, below.
TEST(HubSnapshot, RealsInShortestForm) {
  TestApp app;
  app.lock()->exec(
      "INSERT INTO owners VALUES ('O1', 'Ann', NULL, 1); INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', NULL);"
      "INSERT INTO invoices VALUES ('I2', 'P1', 0.30000000000000004, 'paid', 2),"
      "('I3', 'P1', 1e21, 'paid', 3), ('I4', 'P1', -0.5, 'paid', 4)");
  Pulled p = pull(app);
  ASSERT_EQ(p.status, 200);
  EXPECT_NE(p.text.find(R"("total_amount":0.30000000000000004)"), std::string::npos);
  EXPECT_NE(p.text.find(R"("total_amount":1e+21)"), std::string::npos);
  EXPECT_NE(p.text.find(R"("total_amount":-0.5)"), std::string::npos);
}

// Texts are escaped exactly as the JSON library's dump() escapes them.
TEST(HubSnapshot, TextsAsTheLibraryWritesThem) {
  TestApp app;
  app.lock()->exec(
      "INSERT INTO owners VALUES ('O1', 'Say \"hi\" \\ ' || char(1, 8, 9, 10, 12, 13, 31, 127) || "
      "'\u00e9\u20ac \U0001F415', NULL, 1)");
  Pulled p = pull(app);
  ASSERT_EQ(p.status, 200);
  std::string name = "Say \"hi\" \\ \x01\b\t\n\f\r\x1f\x7f\u00e9\u20ac \U0001F415";
  EXPECT_NE(p.text.find("\"name\":" + nlohmann::json(name).dump()), std::string::npos) << p.text;
}

// A row the hub cannot read is left out, with a console line naming its
// table and id; the rest is served whole, and the spoke's reader takes it.
TEST(HubSnapshot, ARowThatCannotBeReadIsLeftOut) {
  struct Case {
    const char* name;
    const char* sql;
    const char* line;
  } cases[] = {
      {"text in an integer column", "INSERT INTO owners VALUES ('O-BAD', 'Ann', NULL, 'yesterday')",
       "Snapshot left out row O-BAD of table owners: column created_at holds a value of another kind"},
      {"text that is not UTF-8", "INSERT INTO owners VALUES ('O-BAD', CAST(x'41ff' AS TEXT), NULL, 1)",
       "Snapshot left out row O-BAD of table owners: column name is not UTF-8"},
      {"a blob where text or null is due", "INSERT INTO owners VALUES ('O-BAD', 'Ann', x'35', 1)",
       "Snapshot left out row O-BAD of table owners: column phone holds a value of another kind"},
      {"a NULL id", "INSERT INTO owners VALUES (NULL, 'Ann', NULL, 1)",
       "Snapshot left out row NULL of table owners: column id holds a value of another kind"},
      {"an id that is not UTF-8", "INSERT INTO owners VALUES (CAST(x'4f0aff' AS TEXT), 'Ann', NULL, 1)",
       "Snapshot left out row O\\x0a\\xff of table owners: column id is not UTF-8"},
      {"a blob where a real is due", "INSERT INTO invoices VALUES ('V-BAD', 'P-GOOD', x'00', 'paid', 1)",
       "Snapshot left out row V-BAD of table invoices: column total_amount holds a value of another kind"},
      {"an infinite amount", "INSERT INTO invoices VALUES ('V-BAD', 'P-GOOD', -9e999, 'paid', 1)",
       "Snapshot left out row V-BAD of table invoices: column total_amount holds a number that is not finite"},
      // Past ten rows a table's count stands for the rest.
      {"fifteen rows",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 15) "
       "INSERT INTO owners SELECT 'O-BAD' || i, 'Ann', NULL, 'never' FROM n",
       "Snapshot left out 5 more rows of table owners\n"},
  };
  for (const auto& c : cases) {
    TestApp app;
    app.lock()->exec(
        "INSERT INTO owners VALUES ('O-GOOD', 'Bea', NULL, 1); INSERT INTO pets VALUES ('P-GOOD', 'O-GOOD', 'Rex', "
        "'dog', NULL); INSERT INTO invoices VALUES ('V-GOOD', 'P-GOOD', 12, 'paid', 1)");
    app.lock()->exec(c.sql);
    testing::internal::CaptureStderr();
    Pulled p = pull(app);
    std::string console = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(p.broken_off) << c.name;
    ASSERT_EQ(p.status, 200) << c.name;
    EXPECT_NE(console.find(c.line), std::string::npos) << c.name << ": " << console;
    EXPECT_EQ(failure(read_sync_data(p.text, nullptr)), std::nullopt) << c.name;
    auto snapshot = nlohmann::json::parse(p.text);
    EXPECT_EQ(snapshot["owners"].size(), 1u) << c.name;
    EXPECT_EQ(snapshot["owners"][0]["id"], "O-GOOD") << c.name;
    EXPECT_EQ(snapshot["invoices"].size(), 1u) << c.name;
    EXPECT_EQ(snapshot["invoices"][0]["id"], "V-GOOD") << c.name;
    EXPECT_EQ(snapshot["pets"].size(), 1u) << c.name;
  }
}

// A table that cannot be read at all breaks the answer off before the
// envelope's tag: the spoke cannot open it and takes nothing (a list cut
// short would empty its copy of the table).
TEST(HubSnapshot, ATableThatCannotBeReadBreaksTheAnswerOff) {
  TestApp app;
  app.lock()->exec("DROP TABLE prescriptions");
  Pulled p = pull(app);
  EXPECT_TRUE(p.broken_off);
  EXPECT_EQ(p.text, "<does not open>");
}

// A pull that names the desk's unsent change ids is told, after the eleven
// lists, which of them the hub has recorded and how it answered; a pull
// naming none (a peer's {}) gets the lists alone, and a list of another
// shape is refused.
TEST(HubSnapshot, NamedChangesTheHubRecordedFollowTheLists) {
  TestApp app;
  const std::string taken = "0f8c6d2e-5b1a-4c3d-9e7f-1a2b3c4d5e6f", old = "1f8c6d2e-5b1a-4c3d-9e7f-1a2b3c4d5e6f";
  {
    auto l = app.lock();
    l.db().run("INSERT INTO hub_change_ids (change_id, status, body, seen_at, method, path, user_id) "
               "VALUES (?1, 200, '', 1, 'PATCH', '/inventory/V1', 'U-000001'), (?2, 200, 'KD-1', 1, NULL, NULL, NULL), "
               "('2f8c6d2e-5b1a-4c3d-9e7f-1a2b3c4d5e6f', 200, '', 1, 'POST', '/owners', 'U-000001')",
               {taken, old});
  }
  std::string upper = taken;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Pulled named = pull(app, nlohmann::json{{"unsent_change_ids", {upper, old, "3f8c6d2e-5b1a-4c3d-9e7f-1a2b3c4d5e6f"}}}.dump());
  ASSERT_EQ(named.status, 200);
  auto snapshot = nlohmann::ordered_json::parse(named.text);
  ASSERT_EQ(snapshot.size(), 12u);
  EXPECT_EQ(snapshot.begin().key(), "users");
  EXPECT_EQ((--snapshot.end()).key(), "recorded_changes");
  EXPECT_EQ(snapshot["recorded_changes"].dump(),
            R"([{"change_id":")" + taken + R"(","method":"PATCH","path":"/inventory/V1","status":200},)" +
                R"({"change_id":")" + old + R"(","method":null,"path":null,"status":200}])");
  EXPECT_TRUE(parse_sync_data(named.text)) << "the spoke's reader takes it";

  for (const char* peer : {"{}", R"({"ping":true})", "[]"}) {
    Pulled plain = pull(app, peer);
    ASSERT_EQ(plain.status, 200) << peer;
    EXPECT_EQ(nlohmann::json::parse(plain.text).size(), 11u) << peer;
  }
  for (const char* bad : {R"({"unsent_change_ids":"x"})", R"({"unsent_change_ids":[1]})"})
    EXPECT_EQ(pull(app, bad).status, 400) << bad;
}

TEST(HubSnapshot, LongSnapshotsAreSealedWhileSent) {
  TestApp app;
  app.lock()->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
      "INSERT INTO owners SELECT 'O' || i, 'Owner ' || i, '555', i FROM n");
  Pulled p = pull(app);
  ASSERT_EQ(p.status, 200);
  auto snapshot = nlohmann::json::parse(p.text);
  EXPECT_EQ(snapshot["owners"].size(), 30000u);
  EXPECT_EQ(snapshot["owners"][29999]["name"], "Owner 30000");
}

}  // namespace
