/*
 * Runs the create, update, delete and get commands for appointments and compares their answers
 * with the table, the audit log and the queue of changes. The fixture adds one owner with two
 * pets, and the tests then act as vet or staff through `with`. A refused command must leave the
 * rows and the audit log as they were and, in spoke mode, put nothing in the queue.
 */
#include "clinic/front_desk.h"

namespace kestrova::test {
namespace {

class Appointments : public FrontDesk {
 protected:
  // The owner row goes in before the pets that refer to it. Two pets let an update move an
  // appointment from one to the other.
  void SetUp() override {
    FrontDesk::SetUp();
    sql("INSERT INTO owners (id, name, created_at) VALUES ('O1', 'Ann', 1);"
        "INSERT INTO pets (id, owner_id, name, species) VALUES ('P1', 'O1', 'Rex', 'dog'), ('P2', 'O1', 'Tom', "
        "'cat')");
  }
};

TEST_F(Appointments, TimesAreStoredAsGiven) {
  EXPECT_EQ(app->ok("get_appointments", with(json::object(), vet)), json::array());
  // A time in the past, an overlap and an end equal to the start are fine.
  json args = {{"petId", "P1"}, {"title", "Shots"}, {"startTime", 2000}, {"endTime", 2000}, {"notes", "fasting"}};
  std::string a = app->ok("create_appointment", with(args, staff));
  std::string b = app->ok("create_appointment", with(args, staff));
  EXPECT_EQ(
      app->ok("get_appointments", with(json::object(), vet))[1].dump(),
      R"({"id":")" + b + R"(","pet_id":"P1","title":"Shots","start_time":2000,"end_time":2000,"notes":"fasting"})");

  // The update rewrites every column; absent notes clear them.
  EXPECT_TRUE(app->ok("update_appointment",
                      with({{"id", a}, {"petId", "P2"}, {"title", "Check"}, {"startTime", -7}, {"endTime", 9}}, vet))
                  .is_null());
  // Negative times pass too, as only their order counts: -7 lies before 9.
  EXPECT_EQ(app->ok("get_appointments", with(json::object(), vet))[0].dump(),
            R"({"id":")" + a + R"(","pet_id":"P2","title":"Check","start_time":-7,"end_time":9,"notes":null})");

  EXPECT_TRUE(app->ok("delete_appointment", with({{"id", b}}, vet)).is_null());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM appointments"), 1);
  EXPECT_EQ(audit(), (std::vector<AuditRow>{{staff_id, "create_appointment", a, "Scheduled appointment: Shots"},
                                            {staff_id, "create_appointment", b, "Scheduled appointment: Shots"},
                                            {vet_id, "update_appointment", a, "Rescheduled appointment: Check"},
                                            {vet_id, "delete_appointment", b, "Cancelled appointment"}}));
}

TEST_F(Appointments, UnknownPetOrAppointment) {
  // The same arguments serve both commands: pet P9 does not exist, and once `id` is added the
  // update names an existing appointment, so the pet alone is at fault.
  json to_nowhere = {{"petId", "P9"}, {"title", "X"}, {"startTime", 1}, {"endTime", 2}};
  EXPECT_EQ(app->err("create_appointment", with(to_nowhere, staff)),
            "Failed to insert appointment: FOREIGN KEY constraint failed");
  sql("INSERT INTO appointments (id, pet_id, title, start_time, end_time) VALUES ('AP1', 'P1', 'Visit', 1, 2)");
  to_nowhere["id"] = "AP1";
  EXPECT_EQ(app->err("update_appointment", with(to_nowhere, staff)),
            "Failed to update appointment: FOREIGN KEY constraint failed");
  EXPECT_TRUE(audit().empty());

  // Here the pet is valid and only the appointment id is unknown, which gives its own message
  // instead of a constraint error.
  json elsewhere = {{"id", "AP9"}, {"petId", "P1"}, {"title", "Y"}, {"startTime", 1}, {"endTime", 2}};
  EXPECT_EQ(app->err("update_appointment", with(elsewhere, staff)), "Appointment not found");
  EXPECT_EQ(app->err("delete_appointment", with({{"id", "AP9"}}, staff)), "Appointment not found");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM appointments WHERE title = 'Visit' AND pet_id = 'P1'"), 1);
  EXPECT_TRUE(audit().empty());
}

TEST_F(Appointments, AnEndBeforeTheStartIsRefusedBeforeAnythingIsQueued) {
  sql("INSERT INTO appointments (id, pet_id, title, start_time, end_time) VALUES ('AP1', 'P1', 'Visit', 1, 2)");
  // Spoke mode, where changes are queued for the hub, gives the empty queue at the end its
  // meaning. The end of 1999 is one below the start of 2000; an equal end is accepted, so the
  // limit lies exactly there.
  app->set_mode("spoke");
  json backwards = {{"petId", "P1"}, {"title", "X"}, {"startTime", 2000}, {"endTime", 1999}};
  EXPECT_EQ(app->err("create_appointment", with(backwards, staff)), "Appointment end time cannot be before its start time.");
  backwards["id"] = "AP1";
  EXPECT_EQ(app->err("update_appointment", with(backwards, staff)), "Appointment end time cannot be before its start time.");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM appointments WHERE start_time = 1 AND end_time = 2"), 1);
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace kestrova::test
