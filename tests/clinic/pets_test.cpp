/*
 * Checks the pet commands against a small fixed set of owners and pets: searching and paging,
 * reading by pet or owner id, creating, updating, and the refusals. The fixture includes a pet
 * whose owner row does not exist, so the reads also show that a missing owner does not hide a pet.
 * Tests that write then compare the stored rows and the audit log, and the refused writes must
 * leave both as they were.
 */
#include "clinic/front_desk.h"

namespace kestrova::test {
namespace {

class Pets : public FrontDesk {
 protected:
  void SetUp() override {
    // The override replaces the base's SetUp, so the base's has to be called by name, before the
    // rows go in.
    FrontDesk::SetUp();
    // P4 names owner OX, which no row has, so the insert needs enforcement off. It must be on
    // again afterwards: the test of an unknown owner expects the foreign key to refuse the insert.
    sql("INSERT INTO owners (id, name, created_at) VALUES ('O1', 'Ann Lee', 1), ('O2', 'Bob', 2);"
        "INSERT INTO pets (id, owner_id, name, species, breed) VALUES ('P1', 'O1', 'Rex', 'dog', 'Beagle'),"
        " ('P2', 'O1', 'Tom', 'cat', NULL), ('P3', 'O2', 'Kiwi', 'bird', 'Parrot');"
        // A pet whose owner row is gone (as a pull from an inconsistent hub could leave).
        "PRAGMA foreign_keys = OFF;"
        "INSERT INTO pets (id, owner_id, name, species, breed) VALUES ('P4', 'OX', 'Ghost', 'dog', NULL);"
        "PRAGMA foreign_keys = ON;");
  }

  std::string ids(const std::string& command, const json& args) { return ids_of(app->ok(command, with(args, vet))); }
};

TEST_F(Pets, SearchCoversNameSpeciesBreedAndOwnerName) {
  // "ann" and "lee" occur only in the owner's name, so they find both pets of O1; with "lee",
  // offset 1 skips P1 and leaves P2. "dog" still finds P4, which has no owner name to search.
  struct Case {
    json args;
    const char* ids;
  } cases[] = {
      {json::object(), "P1 P2 P3 P4"},  // the orphan is listed without a search
      {{{"search", "rex"}}, "P1"},     {{{"search", "cat"}}, "P2"},
      {{{"search", "parr"}}, "P3"},    {{{"search", "ann"}}, "P1 P2"},
      {{{"search", "dog"}}, "P1 P4"},  {{{"search", "lee"}, {"limit", 1}, {"offset", 1}}, "P2"},
      {{{"search", "zzz"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ids("get_pets", c.args), c.ids) << c.args.dump();
}

TEST_F(Pets, AnswersPetRecords) {
  EXPECT_EQ(app->ok("get_pets_by_ids", with({{"petIds", {"P2", "P1"}}}, staff)).dump(),
            R"([{"id":"P1","owner_id":"O1","name":"Rex","species":"dog","breed":"Beagle"},)"
            R"({"id":"P2","owner_id":"O1","name":"Tom","species":"cat","breed":null}])");
  // OX has no owner row, yet P4 is found through the owner_id it holds; "nobody" adds nothing.
  EXPECT_EQ(ids("get_pets_by_owner_ids", {{"ownerIds", {"O2", "OX", "nobody"}}}), "P3 P4");
  EXPECT_EQ(ids("get_pets_by_owner_ids", {{"ownerIds", json::array()}}), "");
  EXPECT_EQ(ids("get_pets_by_ids", {{"petIds", json::array()}}), "");
}

TEST_F(Pets, CreateAndUpdateKeepTheOwner) {
  std::string id = app->ok("create_pet", with({{"ownerId", "O2"}, {"name", "Rex"}, {"species", "dog"}}, staff));
  EXPECT_EQ(ids("get_pets_by_owner_ids", {{"ownerIds", {"O2"}}}), "P3 " + id);

  // No ownerId is sent, and the record read back still shows O2.
  EXPECT_TRUE(app->ok("update_pet", with({{"id", id}, {"name", "Rexy"}, {"species", "wolf"}, {"breed", "Husky"}}, vet))
                  .is_null());
  EXPECT_EQ(app->ok("get_pets_by_ids", with({{"petIds", {id}}}, vet))[0].dump(),
            R"({"id":")" + id + R"(","owner_id":"O2","name":"Rexy","species":"wolf","breed":"Husky"})");
  app->ok("update_pet", with({{"id", id}, {"name", "Rexy"}, {"species", "wolf"}, {"breed", nullptr}}, vet));
  EXPECT_TRUE(app->ok("get_pets_by_ids", with({{"petIds", {id}}}, vet))[0]["breed"].is_null());

  // Changing only the breed is logged as well, with the same text, since the message carries just
  // the pet's name.
  EXPECT_EQ(audit(), (std::vector<AuditRow>{{staff_id, "create_pet", id, "Created pet: Rex (Owner: O2)"},
                                            {vet_id, "update_pet", id, "Updated pet: Rexy"},
                                            {vet_id, "update_pet", id, "Updated pet: Rexy"}}));
}

TEST_F(Pets, UnknownOwnerFailsOnTheForeignKey) {
  // The text after "Failed to insert pet: " is SQLite's own message.
  EXPECT_EQ(app->err("create_pet", with({{"ownerId", "O9"}, {"name", "Rex"}, {"species", "dog"}}, staff)),
            "Failed to insert pet: FOREIGN KEY constraint failed");
  // The four pets are those of SetUp.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pets"), 4);
  EXPECT_TRUE(audit().empty());
}

TEST_F(Pets, OnlyAdminsDelete) {
  // The pairs hold role as a plain C string, so the expected text starts from a std::string to
  // make + join them.
  for (const auto& [token, role] : {std::pair{staff, "staff"}, std::pair{vet, "vet"}})
    EXPECT_EQ(app->err("delete_pet", with({{"id", "P1"}}, token)),
              std::string("Permission denied: User role '") + role + "' is not authorized for this action");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pets"), 4);
  EXPECT_TRUE(audit().empty());
}

}  // namespace
}  // namespace kestrova::test
