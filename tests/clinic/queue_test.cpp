/*
 * Drives the clinic queue commands through the app and compares their answers with the rows, audit
 * entries and pending changes they leave behind. The fixture stores one owner and one pet, and
 * each test adds queue items through a command or directly in SQL. Successful creations and status
 * updates each leave one audit row, while refused calls leave none.
 */
#include "clinic/front_desk.h"

namespace kestrova::test {
namespace {

class Queue : public FrontDesk {
 protected:
  void SetUp() override {
    FrontDesk::SetUp();
    // The owner goes in first because the pet refers to it.
    sql("INSERT INTO owners (id, name, created_at) VALUES ('O1', 'Ann', 1);"
        "INSERT INTO pets (id, owner_id, name, species) VALUES ('P1', 'O1', 'Rex', 'dog')");
  }
};

TEST_F(Queue, NewItemsWaitAndListWithEveryStatus) {
  EXPECT_EQ(app->ok("get_queue_items", with(json::object(), vet)), json::array());
  std::string a = app->ok("create_queue_item", with({{"petId", "P1"}, {"joinedAt", 1700000000}}, staff));
  // Empty notes must stay "" where the omitted notes of the first item become null, and a negative
  // join time is accepted unchanged.
  std::string b = app->ok("create_queue_item", with({{"petId", "P1"}, {"notes", ""}, {"joinedAt", -5}}, vet));
  for (const char* s : {"waiting", "in_progress", "done", "cancelled", "completed", "completed"})
    EXPECT_TRUE(app->ok("update_queue_item_status", with({{"id", b}, {"status", s}}, vet)).is_null()) << s;

  EXPECT_EQ(app->ok("get_queue_items", with(json::object(), staff)).dump(),
            R"([{"id":")" + a + R"(","pet_id":"P1","status":"waiting","joined_at":1700000000,"notes":null},)" +
                R"({"id":")" + b + R"(","pet_id":"P1","status":"completed","joined_at":-5,"notes":""}])");
  auto log = audit();
  // Two creations and six status updates make eight rows. Setting "completed" a second time is
  // accepted and audited again, which is why log[7] repeats the status of log[6].
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0], (AuditRow{staff_id, "create_queue_item", a, "Added pet P1 to clinic queue"}));
  EXPECT_EQ(log[3], (AuditRow{vet_id, "update_queue_item_status", b, "Updated queue item status to in_progress"}));
  EXPECT_EQ(log[7], (AuditRow{vet_id, "update_queue_item_status", b, "Updated queue item status to completed"}));
}

TEST_F(Queue, RefusesStatusesOutsideTheFive) {
  // No status is given, so the count of 'waiting' below relies on the column's default.
  sql("INSERT INTO clinic_queue (id, pet_id, joined_at) VALUES ('Q1', 'P1', 1)");
  // In spoke mode an accepted update would be queued, so the empty queue at the end shows that the
  // status is checked before queueing.
  app->set_mode("spoke");
  const char* allowed = R"(["waiting", "in_progress", "done", "cancelled", "completed"])";
  for (const char* bad : {"Waiting", " waiting", "waiting ", "in progress", "DONE", "", "finished"})
    EXPECT_EQ(app->err("update_queue_item_status", with({{"id", "Q1"}, {"status", bad}}, staff)),
              std::string("Invalid status: '") + bad + "'. Allowed statuses are: " + allowed);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM clinic_queue WHERE status = 'waiting'"), 1);
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(queued().empty());
}

TEST_F(Queue, UnknownPetOrItem) {
  EXPECT_EQ(app->err("create_queue_item", with({{"petId", "P9"}, {"joinedAt", 1}}, staff)),
            "Failed to insert queue item: FOREIGN KEY constraint failed");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM clinic_queue"), 0);
  EXPECT_TRUE(audit().empty());

  // An id that names no row is refused and leaves no audit row.
  EXPECT_EQ(app->err("update_queue_item_status", with({{"id", "Q9"}, {"status", "done"}}, vet)), "Queue item not found");
  // Staff may delete items, so this call gets past the role check and fails on the missing id.
  EXPECT_EQ(app->err("delete_queue_item", with({{"id", "Q9"}}, staff)), "Queue item not found");
  EXPECT_TRUE(audit().empty());
}

TEST_F(Queue, VetsCannotRemoveItems) {
  sql("INSERT INTO clinic_queue (id, pet_id, joined_at) VALUES ('Q1', 'P1', 1), ('Q2', 'P1', 2)");
  EXPECT_EQ(app->err("delete_queue_item", with({{"id", "Q1"}}, vet)),
            "Permission denied: User role 'vet' is not authorized for this action");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM clinic_queue"), 2);
  // Two items exist so that the deletion can be seen to take Q1 and leave Q2.
  app->ok("delete_queue_item", with({{"id", "Q1"}}, admin));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM clinic_queue WHERE id = 'Q2'"), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM clinic_queue"), 1);
}

}  // namespace
}  // namespace kestrova::test
