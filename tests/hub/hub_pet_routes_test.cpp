// The hub's pet writes against a real hub process.
#include <fstream>

#include "hub_writes.h"

using namespace kestrova::test;
using njson = nlohmann::json;

namespace {

using HubPets = HubWrites;

// The cases run in order on one database: the replay needs the id stored by the first case. A
// taken id and an unknown owner both answer 409, while a body with a missing or mistyped field
// answers 422.
TEST_F(HubPets, Create) {
  struct Case {
    std::string name;
    njson body;
    long status;
    std::string answer;  // "KD-" for a made id
  } cases[] = {
      {"spoke's id", {{"id", "KD-0000000B"}, {"owner_id", "O1"}, {"name", "Bo"}, {"species", "dog"},
                      {"breed", "Pug"}, {"user_id", kStaffId}}, 200, "KD-0000000B"},
      {"no id, no breed", {{"owner_id", "O1"}, {"name", "Cy"}, {"species", "cat"}, {"user_id", kStaffId}}, 200, "KD-"},
      {"replayed after a lost answer", {{"id", "KD-0000000B"}, {"owner_id", "O1"}, {"name", "Other"},
                                        {"species", "dog"}, {"user_id", kStaffId}}, 409, ""},
      {"owner the hub lacks", {{"owner_id", "O-NONE"}, {"name", "Di"}, {"species", "cat"}, {"user_id", kStaffId}},
       409, ""},
      {"no species", {{"owner_id", "O1"}, {"name", "Ed"}, {"user_id", kStaffId}}, 422, "Failed to deserialize"},
      {"breed as a number", {{"owner_id", "O1"}, {"name", "Ed"}, {"species", "cat"}, {"breed", 3},
                             {"user_id", kStaffId}}, 422, "Failed to deserialize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = dump();
    auto a = send("POST", "/pets", c.body);
    EXPECT_EQ(a.status, c.status);
    // Only as much of the body as the expected text is compared, so the empty answer of the 409
    // cases leaves their body unchecked.
    EXPECT_EQ(a.body.substr(0, c.answer.size()), c.answer);
    if (c.status != 200) {
      // Compares the dumps and not just a row count, so a replay that overwrote the stored pet's
      // name would be caught too.
      EXPECT_EQ(dump(), before);
      continue;
    }
    std::string name = c.body["name"];
    EXPECT_EQ(text("SELECT name FROM pets WHERE id = '" + a.body + "'"), name);
    EXPECT_EQ(audit().back(), kStaffId + "|create_pet|" + a.body + "|Created pet: " + name + " (Owner: O1)");
  }
  // The field was left out of the request, and it must be stored as NULL, not as an empty string.
  EXPECT_EQ(text("SELECT IFNULL(breed, 'NULL') FROM pets WHERE name = 'Cy'"), "NULL");
}

// The owner stays as it was, but a breed left out of the request is cleared: Lab becomes NULL. The
// species is free text, so wolf is taken.
TEST_F(HubPets, UpdateReplacesNameSpeciesAndBreed) {
  EXPECT_EQ(send("PATCH", "/pets/P1", {{"name", "Rexy"}, {"species", "wolf"}, {"user_id", kVetId}}).status, 200);
  EXPECT_EQ(text("SELECT owner_id || name || species || IFNULL(breed, 'NULL') FROM pets WHERE id = 'P1'"),
            "O1RexywolfNULL");
  EXPECT_EQ(send("PATCH", "/pets/P-NONE", {{"name", "X"}, {"species", "y"}, {"user_id", kVetId}}).status, 404);
  // One entry for two requests: the update of the unknown pet is refused with 404 and leaves
  // nothing in the audit.
  EXPECT_EQ(audit(), std::vector<std::string>{"U-VET|update_pet|P1|Updated pet: Rexy"});
}

// Unlike an owner's purge, this one must stop at the pet: the owner and the other pet, P2, stay.
TEST_F(HubPets, DeletePurgesThePetAndWhatHangsOnIt) {
  fs::create_directories(data_ / "attachments" / "M1");
  std::ofstream(data_ / "attachments" / "M1" / "xray.txt") << "x";
  EXPECT_EQ(send("DELETE", "/pets/P1", {{"user_id", kAdminId}}).status, 200);
  struct Left {
    const char* table;
    // The seeded records, invoices, appointment and queue entry hang on P1, so their tables end up
    // empty, and so do the tables of prescriptions and invoice items.
    int64_t rows;
  } left[] = {{"pets", 1},         {"owners", 1},  {"medical_records", 0}, {"prescriptions", 0},
              {"invoices", 0},     {"invoice_items", 0}, {"appointments", 0}, {"clinic_queue", 0}};
  for (const auto& l : left) EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + l.table), l.rows) << l.table;
  EXPECT_TRUE(fs::exists(data_ / "attachments" / "M1" / "xray.txt"));  // files stay

  // The second delete finds no row and answers 404, and the audit below still holds the single
  // entry of the first.
  EXPECT_EQ(send("DELETE", "/pets/P1", {{"user_id", kAdminId}}).status, 404);
  EXPECT_EQ(audit(), std::vector<std::string>{"U-000001|delete_pet|P1|Purged pet and all related records"});
}

}  // namespace
