/*
 * Checks which local writes a spoke also records as pending changes for the hub, and the exact
 * endpoint, method and payload of each. A table of cases runs one command in several modes, with
 * the local write expected in all of them and the queued change in spoke mode alone. Separate
 * tests cover the failures: if queueing fails nothing is written locally, and a call refused for
 * its role or status queues nothing. A change already queued stays there when the local write then
 * fails.
 */
#include "clinic/front_desk.h"

namespace kestrova::test {
namespace {

struct ChangeCase {
  // Becomes part of the test's name, so it must be unique and hold just letters, digits and
  // underscores. This is why the odd id case has a name apart from its command.
  const char* name;
  const char* command;
  json args;
  // Deleting an owner or a pet runs as admin; the other cases run as staff. The choice also
  // decides which user id the payload must carry.
  bool as_admin;
  const char* endpoint;
  const char* method;
  const char* payload;  // {id}: the created id, {user}: the acting user
};

// Lets GoogleTest show the case by name in its messages instead of dumping the struct's bytes. It
// has to stay in the namespace of ChangeCase to be found.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// Replaces every occurrence of both placeholders, so {"user_id":"{user}"} ends up with the real
// id. The search restarts from the beginning after each replacement, so a value must not contain
// its own placeholder or the loop would not end.
std::string fill(std::string text, const std::string& id, const std::string& user) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{id}", id}, {"{user}", user}})
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// One row of each resource that the updates and deletions name.
class SpokeDesk : public FrontDesk {
 protected:
  void SetUp() override {
    FrontDesk::SetUp();
    restore_rows();
  }
  // (Again before each mode, as a deletion in the last one took them.)
  void restore_rows() {
    // OR IGNORE brings back deleted rows and leaves surviving ones as they are, including values
    // changed in an earlier mode. Owners come before pets, and pets before the rows that refer to
    // them, to satisfy the foreign keys.
    sql("INSERT OR IGNORE INTO owners (id, name, created_at) VALUES ('O1', 'Ann', 1), ('a/b?c d', 'Odd', 1);"
        "INSERT OR IGNORE INTO pets (id, owner_id, name, species) VALUES ('P1', 'O1', 'Rex', 'dog');"
        "INSERT OR IGNORE INTO clinic_queue (id, pet_id, joined_at) VALUES ('Q1', 'P1', 1);"
        "INSERT OR IGNORE INTO appointments (id, pet_id, title, start_time, end_time) VALUES ('AP1', 'P1', 'Visit', "
        "1, 2)");
  }
};

class SpokeChanges : public SpokeDesk, public ::testing::WithParamInterface<ChangeCase> {};

// Other modes first, so the spoke's change is the only one in the table.
TEST_P(SpokeChanges, QueuedOnlyOnASpoke) {
  const ChangeCase& c = GetParam();
  std::string user = c.as_admin ? "U-000001" : staff_id;
  // "Spoke" with a capital is expected to queue nothing: the mode is matched by exact case.
  for (const char* mode : {"standalone", "hub", "Spoke", "spoke"}) {
    SCOPED_TRACE(mode);
    app->set_mode(mode);
    restore_rows();
    // Audit rows pile up over the modes, so each pass compares against the count it started with.
    size_t audited = audit().size();
    json answer = app->ok(c.command, with(c.args, c.as_admin ? admin : staff));
    EXPECT_EQ(audit().size(), audited + 1);  // the local write happens in every mode
    if (std::string(mode) != "spoke") {
      EXPECT_TRUE(queued().empty());
      continue;
    }
    // Creations answer with the new id. Updates and deletions answer with something other than a
    // string, and their payloads contain no {id} to fill.
    std::string id = answer.is_string() ? answer.get<std::string>() : "";
    // Comparing the whole list also proves that exactly one change was queued.
    EXPECT_EQ(queued(), (std::vector<QueuedChange>{{c.endpoint, c.method, fill(c.payload, id, user)}}));
  }
}

// Payloads are compared as text, so field order and escaping matter, and omitted optional fields
// must appear as null. Ids in endpoints are percent-encoded to stay a single path segment: "a/b?c
// d" becomes a%2Fb%3Fc%20d.
const ChangeCase kChanges[] = {
    {"create_owner",
     "create_owner",
     {{"name", "Ann \"A\"\nLee"}, {"createdAt", 1700000000}},
     false,
     "/owners",
     "POST",
     R"({"id":"{id}","name":"Ann \"A\"\nLee","phone":null,"created_at":1700000000,"user_id":"{user}"})"},
    {"update_owner",
     "update_owner",
     {{"id", "O1"}, {"name", "Ann"}, {"phone", "555"}},
     false,
     "/owners/O1",
     "PATCH",
     R"({"name":"Ann","phone":"555","user_id":"{user}"})"},
    {"update_owner_odd_id",
     "update_owner",
     {{"id", "a/b?c d"}, {"name", "Ann"}},
     false,
     "/owners/a%2Fb%3Fc%20d",
     "PATCH",
     R"({"name":"Ann","phone":null,"user_id":"{user}"})"},
    {"delete_owner", "delete_owner", {{"id", "O1"}}, true, "/owners/O1", "DELETE", R"({"user_id":"{user}"})"},
    {"create_pet",
     "create_pet",
     {{"ownerId", "O1"}, {"name", "Zoë"}, {"species", "cat"}},
     false,
     "/pets",
     "POST",
     R"({"id":"{id}","owner_id":"O1","name":"Zoë","species":"cat","breed":null,"user_id":"{user}"})"},
    {"update_pet",
     "update_pet",
     {{"id", "P1"}, {"name", "Rex"}, {"species", "dog"}, {"breed", "Beagle"}},
     false,
     "/pets/P1",
     "PATCH",
     R"({"name":"Rex","species":"dog","breed":"Beagle","user_id":"{user}"})"},
    {"delete_pet", "delete_pet", {{"id", "P1"}}, true, "/pets/P1", "DELETE", R"({"user_id":"{user}"})"},
    {"create_queue_item",
     "create_queue_item",
     {{"petId", "P1"}, {"notes", "limping"}, {"joinedAt", 5}},
     false,
     "/queue",
     "POST",
     R"({"id":"{id}","pet_id":"P1","notes":"limping","joined_at":5,"user_id":"{user}"})"},
    {"update_queue_item_status",
     "update_queue_item_status",
     {{"id", "Q1"}, {"status", "in_progress"}},
     false,
     "/queue/Q1",
     "PATCH",
     R"({"status":"in_progress","user_id":"{user}"})"},
    {"delete_queue_item", "delete_queue_item", {{"id", "Q1"}}, false, "/queue/Q1", "DELETE", R"({"user_id":"{user}"})"},
    {"create_appointment",
     "create_appointment",
     {{"petId", "P1"}, {"title", "Shots"}, {"startTime", 10}, {"endTime", 20}},
     false,
     "/appointments",
     "POST",
     R"({"id":"{id}","pet_id":"P1","title":"Shots","start_time":10,"end_time":20,"notes":null,"user_id":"{user}"})"},
    {"update_appointment",
     "update_appointment",
     {{"id", "AP1"}, {"petId", "P1"}, {"title", "Shots"}, {"startTime", 20}, {"endTime", 30}, {"notes", "n"}},
     false,
     "/appointments/AP1",
     "PATCH",
     R"({"id":"AP1","pet_id":"P1","title":"Shots","start_time":20,"end_time":30,"notes":"n","user_id":"{user}"})"},
    {"delete_appointment",
     "delete_appointment",
     {{"id", "AP1"}},
     false,
     "/appointments/AP1",
     "DELETE",
     R"({"user_id":"{user}"})"},
};

INSTANTIATE_TEST_SUITE_P(Commands, SpokeChanges, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

using SpokeRefusals = SpokeDesk;

TEST_F(SpokeRefusals, FailedQueueingWritesNothing) {
  app->set_mode("spoke");
  // The trigger makes each insert into the queue fail with a known message, which the commands
  // must pass on in their own error.
  sql("CREATE TRIGGER t BEFORE INSERT ON pending_changes BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  EXPECT_EQ(app->err("create_owner", with({{"name", "Bo"}, {"createdAt", 1}}, staff)),
            "Failed to queue pending change: disk is full");
  EXPECT_EQ(app->err("delete_owner", with({{"id", "O1"}}, admin)), "Failed to queue pending change: disk is full");
  // Still two owners: neither Bo was added nor O1 deleted.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM owners"), 2);  // Ann and the odd id
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pets"), 1);
  EXPECT_TRUE(audit().empty());
}

TEST_F(SpokeRefusals, RefusedOrInvalidCallsQueueNothing) {
  app->set_mode("spoke");
  // The three calls fail for different reasons: a vet may not delete queue items, staff may not
  // delete pets, and "gone" is not a status. All three checks come before queueing.
  app->err("delete_queue_item", with({{"id", "Q1"}}, vet));
  app->err("delete_pet", with({{"id", "P1"}}, staff));
  app->err("update_queue_item_status", with({{"id", "Q1"}, {"status", "gone"}}, staff));
  EXPECT_TRUE(queued().empty());

  // A local write that fails after queueing keeps its change for the hub.
  EXPECT_EQ(app->err("create_pet", with({{"ownerId", "O9"}, {"name", "Rex"}, {"species", "dog"}}, staff)),
            "Failed to insert pet: FOREIGN KEY constraint failed");
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].endpoint, "/pets");
  // The failed local insert leaves no audit row, although its change is still queued.
  EXPECT_TRUE(audit().empty());
}

}  // namespace
}  // namespace kestrova::test
