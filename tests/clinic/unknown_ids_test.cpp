// Writes that name a record which does not exist: refused with the
// resource's text and nothing written in standalone and hub modes; on a
// spoke queued for the hub as always (its copy may lag the hub's).

#include "clinic/front_desk.h"

namespace kestrova::test {
namespace {

struct UnknownCase {
  const char* command;
  json args;
  const char* answer;
  const char* endpoint;  // what a spoke queues
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.command; }

// One row of each resource, so "unknown" means a missing id and not an
// empty table; "P1" is a pet's id, used where another kind is expected.
class UnknownIds : public FrontDesk, public ::testing::WithParamInterface<UnknownCase> {
 protected:
  void SetUp() override {
    FrontDesk::SetUp();
    sql("INSERT INTO owners (id, name, created_at) VALUES ('O1', 'Ann', 1);"
        "INSERT INTO pets (id, owner_id, name, species) VALUES ('P1', 'O1', 'Rex', 'dog');"
        "INSERT INTO clinic_queue (id, pet_id, joined_at) VALUES ('Q1', 'P1', 1);"
        "INSERT INTO appointments (id, pet_id, title, start_time, end_time) VALUES ('AP1', 'P1', 'Visit', 1, 2);"
        "INSERT INTO invoices (id, pet_id, total_amount, created_at) VALUES ('I1', 'P1', 5.0, 1)");
  }

  // Every row of the tables these commands touch.
  std::string tables() {
    auto l = app->lock();
    return table_rows(l.db(), {"owners", "pets", "clinic_queue", "appointments", "invoices", "users"});
  }
};

TEST_P(UnknownIds, RefusedWithNothingWritten) {
  const UnknownCase& c = GetParam();
  for (const char* mode : {"standalone", "hub"}) {
    SCOPED_TRACE(mode);
    app->set_mode(mode);
    std::string before = tables();
    EXPECT_EQ(app->err(c.command, with(c.args, admin)), c.answer);
    EXPECT_EQ(tables(), before);
    EXPECT_TRUE(audit().empty());
    EXPECT_TRUE(queued().empty());
  }
}

TEST_P(UnknownIds, QueuedForTheHubOnASpoke) {
  const UnknownCase& c = GetParam();
  app->set_mode("spoke");
  EXPECT_TRUE(app->ok(c.command, with(c.args, admin)).is_null());
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].endpoint, c.endpoint);
}

const UnknownCase kCases[] = {
    {"update_owner", {{"id", "KD-NOBODY0"}, {"name", "X"}}, "Owner not found", "/owners/KD-NOBODY0"},
    {"delete_owner", {{"id", "P1"}}, "Owner not found", "/owners/P1"},
    {"update_pet", {{"id", "O1"}, {"name", "X"}, {"species", "cat"}}, "Pet not found", "/pets/O1"},
    {"delete_pet", {{"id", "KD-NOBODY0"}}, "Pet not found", "/pets/KD-NOBODY0"},
    {"update_queue_item_status", {{"id", "P1"}, {"status", "done"}}, "Queue item not found", "/queue/P1"},
    {"delete_queue_item", {{"id", "KD-NOBODY0"}}, "Queue item not found", "/queue/KD-NOBODY0"},
    {"update_appointment",
     {{"id", "Q1"}, {"petId", "P1"}, {"title", "T"}, {"startTime", 1}, {"endTime", 2}},
     "Appointment not found",
     "/appointments/Q1"},
    {"delete_appointment", {{"id", "KD-NOBODY0"}}, "Appointment not found", "/appointments/KD-NOBODY0"},
    {"pay_invoice", {{"invoiceId", "P1"}}, "Invoice not found", "/invoices/P1/pay"},
    {"admin_update_user_role", {{"targetUserId", "P1"}, {"role", "vet"}}, "User not found.", "/users/P1/role"},
    {"admin_reset_user_password",
     {{"targetUserId", "KD-NOBODY0"}, {"temporaryPassword", "Temp1pass"}},
     "User not found.",
     "/users/KD-NOBODY0/reset-password"},
    {"admin_delete_user", {{"targetUserId", "KD-NOBODY0"}}, "User not found.", "/users/KD-NOBODY0"},
};

INSTANTIATE_TEST_SUITE_P(Writes, UnknownIds, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.command); });

}  // namespace
}  // namespace kestrova::test
