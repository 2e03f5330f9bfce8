// The hub's owner writes against a real hub process.
#include <fstream>

#include "hub_writes.h"

using namespace kestrova::test;
using njson = nlohmann::json;

namespace {

using HubOwners = HubWrites;

// The cases share owner O1 and run in order. The administrator's DELETE stands last because it
// removes the row that the earlier cases need.
TEST_F(HubOwners, RoleTable) {
  struct Case {
    std::string method;
    Actor actor;
    long status;
  } cases[] = {
      {"PATCH", kAdmin, 200},  {"PATCH", kStaff, 200},     {"PATCH", kVet, 200},
      {"PATCH", kMissing, 403}, {"PATCH", kWrongCase, 403}, {"DELETE", kVet, 403},
      {"DELETE", kStaff, 403}, {"DELETE", kWrongCase, 403}, {"DELETE", kMissing, 403},
      {"DELETE", kAdmin, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " by " + c.actor.label);
    // Taken afresh for each case, since an accepted PATCH earlier in the table has already changed
    // the database.
    auto before = dump();
    auto audits = audit().size();
    auto a = send(c.method, "/owners/O1", {{"name", "Ann Smith"}, {"user_id", c.actor.id}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, "");
    if (c.status == 403) {
      // A refusal must leave no trace in the data, so the role has to be checked before the first
      // write.
      EXPECT_EQ(dump(), before);
    } else {
      EXPECT_EQ(audit().size(), audits + 1);
    }
  }
  // Ten cases leave four entries, one for each 200, in the order the requests were sent. The
  // update text carries the new name, not the stored one.
  EXPECT_EQ(audit(), (std::vector<std::string>{"U-000001|update_owner|O1|Updated owner: Ann Smith",
                                               "U-STAFF|update_owner|O1|Updated owner: Ann Smith",
                                               "U-VET|update_owner|O1|Updated owner: Ann Smith",
                                               "U-000001|delete_owner|O1|Purged owner and all related records"}));
}

// The order of the cases matters: the replay is refused only because the first case has already
// stored KD-0000000A. A user the hub does not know may still create an owner, as the case without
// an id shows.
TEST_F(HubOwners, CreateKeepsTheSpokesIdAndRefusesItTwice) {
  struct Case {
    std::string name;
    njson body;
    long status;
    // Compared as a prefix, because a made id cannot be known ahead and an error text may go on
    // after its first words. An empty string therefore checks nothing of the body.
    std::string answer;  // "KD-" for a made id
  } cases[] = {
      {"spoke's id", {{"id", "KD-0000000A"}, {"name", "Cy"}, {"phone", "1"}, {"created_at", 5}, {"user_id", kVetId}},
       200, "KD-0000000A"},
      {"no id", {{"name", "Di"}, {"created_at", 6}, {"user_id", kMissingId}}, 200, "KD-"},
      {"null id", {{"id", nullptr}, {"name", "Ed"}, {"created_at", 7}, {"user_id", kStaffId}}, 200, "KD-"},
      {"empty id", {{"id", ""}, {"name", "Fay"}, {"created_at", 8}, {"user_id", kStaffId}}, 200, "KD-"},
      {"replayed after a lost answer",
       {{"id", "KD-0000000A"}, {"name", "Other"}, {"created_at", 9}, {"user_id", kVetId}}, 409, ""},
      {"existing owner", {{"id", "O1"}, {"name", "Other"}, {"created_at", 9}, {"user_id", kAdminId}}, 409, ""},
      {"no created_at", {{"name", "Gil"}, {"user_id", kAdminId}}, 422, "Failed to deserialize"},
      {"created_at as text", {{"name", "Gil"}, {"created_at", "5"}, {"user_id", kAdminId}}, 422, "Failed to deserialize"},
      {"no user", {{"name", "Gil"}, {"created_at", 5}}, 422, "Failed to deserialize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = count("SELECT COUNT(*) FROM owners");
    auto audits = audit().size();
    auto a = send("POST", "/owners", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.substr(0, c.answer.size()), c.answer);
    // A refused create adds neither an owner nor an audit entry, whether it fails on a taken id
    // (409) or on a body that does not read (422).
    if (c.status != 200) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM owners"), before);
      EXPECT_EQ(audit().size(), audits);
      continue;
    }
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    // Three characters of prefix and eight more, the same length as the ids the spokes send in
    // this table.
    if (c.answer == "KD-") {
      EXPECT_EQ(a.body.size(), 11u);
    }
    std::string name = c.body["name"];
    // The body of the answer is the bare id, without quotes or JSON around it, so it goes straight
    // into the query.
    EXPECT_EQ(text("SELECT name FROM owners WHERE id = '" + a.body + "'"), name);
    EXPECT_EQ(audit().back(), c.body["user_id"].get<std::string>() + "|create_owner|" + a.body + "|Created owner: " + name);
  }
  // Name Cy, phone 1 and created_at 5 run together. The replay carried the name Other and
  // created_at 9, so a create that overwrote the row would show here.
  EXPECT_EQ(text("SELECT name || phone || created_at FROM owners WHERE id = 'KD-0000000A'"), "Cy15");
  EXPECT_EQ(text("SELECT phone FROM owners WHERE name = 'Di'"), "NULL");
}

// The request leaves out the phone, and the stored one becomes NULL: a PATCH here replaces both
// columns and does not merge, so a sender that wants to keep the phone has to send it again.
TEST_F(HubOwners, UpdateWritesBothColumnsAndRefusesAnUnknownId) {
  auto a = send("PATCH", "/owners/O1", {{"name", "Ann B"}, {"user_id", kStaffId}});
  EXPECT_EQ(a.status, 200);
  // IFNULL is needed because joining anything to NULL with || gives NULL in SQLite, which would
  // hide the name as well.
  EXPECT_EQ(text("SELECT name || '/' || IFNULL(phone, 'NULL') FROM owners WHERE id = 'O1'"), "Ann B/NULL");

  // The hub holds the reference copy: an id it does not know is refused,
  // and the spoke marks the change done.
  a = send("PATCH", "/owners/NOPE", {{"name", "X"}, {"user_id", kStaffId}});
  EXPECT_EQ(a.status, 404);
  a = send("DELETE", "/owners/NOPE", {{"user_id", kAdminId}});
  EXPECT_EQ(a.status, 404);
  // Checked after both 404s, so it also shows that a change to an unknown owner is not audited.
  EXPECT_EQ(audit(), std::vector<std::string>{"U-STAFF|update_owner|O1|Updated owner: Ann B"});

  // The id is the path's, decoded.
  exec("INSERT INTO owners VALUES ('a/b c', 'Slash', NULL, 1)");
  // The route has to be split before the id is decoded. Decoded first, a%2Fb%20c would turn into
  // a/b c, and its slash would look like one more path segment.
  a = send("PATCH", "/owners/a%2Fb%20c", {{"name", "Slashed"}, {"user_id", kStaffId}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(text("SELECT name FROM owners WHERE id = 'a/b c'"), "Slashed");
}

// Both seeded pets belong to O1, so the purge has to leave every table in the list empty. Invoice
// items name only their invoice, so they are reached through the pet and then the invoice.
TEST_F(HubOwners, DeletePurgesEverythingOfTheOwnersPets) {
  // The file is written straight to the disk, in the folder named after record M1, so the test
  // does not depend on the upload route.
  fs::create_directories(data_ / "attachments" / "M1");
  std::ofstream(data_ / "attachments" / "M1" / "xray.txt") << "x";
  auto a = send("DELETE", "/owners/O1", {{"user_id", kAdminId}});
  EXPECT_EQ(a.status, 200);
  for (const char* table : {"owners", "pets", "medical_records", "prescriptions", "invoices", "invoice_items",
                            "appointments", "clinic_queue"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  EXPECT_EQ(audit(), std::vector<std::string>{"U-000001|delete_owner|O1|Purged owner and all related records"});
  // The files stay (backups hold none); the record's reads are refused.
  EXPECT_TRUE(fs::exists(data_ / "attachments" / "M1" / "xray.txt"));
  // The file is still on the disk at this point, so the 404 has to come from the missing record
  // and not from a missing file.
  EXPECT_EQ(send("GET", "/medical_records/M1/attachments/xray.txt", njson::object()).status, 404);
}

}  // namespace
