// Every change a spoke queues names a route of the hub's table, by its
// method and endpoint: the commands write the endpoints and the hub's
// routes read them, and nothing else ties the two together. Each command
// that queues is run once on a spoke, its ids as awkward as a record id
// may be.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include "core/db.h"
#include "hub/router.h"
#include "hub/routes.h"
#include "support/test_support.h"

namespace kestrova {
namespace {

using nlohmann::json;

// An id has to exist before a later command can name it, so creations come first and deletions
// last. The rows left in pending_changes are then matched against a Router built from the hub's
// own table, which needs no running hub.
TEST(QueuedRoutes, EveryQueuedChangeNamesARouteOfTheHub) {
  test::TestApp app;
  app.set_mode("spoke");
  std::string admin = app.admin_token();
  std::string staff_id = app.add_user("desk", "staff");
  std::string vet = app.session_for(app.add_user("vera", "vet"));
  {
    auto l = app.lock();
    // The id holds a space and a slash. Put into an endpoint as it stands, the slash in "V 1/x"
    // would read as one more path segment and could miss the route.
    l.db().exec("INSERT INTO inventory VALUES ('V 1/x', 'Amoxicillin', 'medication', 10, 'tablets')");
  }
  auto ok = [&](const std::string& name, json args, const std::string& token) {
    args["sessionToken"] = token;
    return app.ok(name, args);
  };
  // An answer is either the bare id or an object that carries it; the const operator[] does not
  // add a missing member, so an object must have "id".
  auto id_of = [](const json& answer) { return answer.is_string() ? answer.get<std::string>() : answer["id"].get<std::string>(); };

  std::string owner = id_of(ok("create_owner", {{"name", "Ann"}, {"phone", nullptr}, {"createdAt", 1}}, admin));
  std::string pet = id_of(ok("create_pet", {{"ownerId", owner}, {"name", "Rex"}, {"species", "dog"}, {"breed", nullptr}}, admin));
  std::string record = id_of(ok("create_medical_record",
                                {{"petId", pet}, {"notes", "n"}, {"dateAdded", 1}, {"administeredItems", json::array()}}, vet));
  std::string queued = id_of(ok("create_queue_item", {{"petId", pet}, {"notes", nullptr}, {"joinedAt", 1}}, admin));
  std::string appointment = id_of(ok("create_appointment", {{"petId", pet}, {"title", "Visit"}, {"startTime", 1},
                                                            {"endTime", 2}, {"notes", nullptr}}, admin));
  // The arrays are spelled out to give [["Exam",12.5]]. In nlohmann, a braced list of pairs that
  // each start with a string becomes an object instead.
  std::string invoice = id_of(ok("create_invoice", {{"petId", pet}, {"items", json::array({json::array({"Exam", 12.5})})}}, admin));
  std::string user = id_of(ok("admin_create_user", {{"username", "newbie"}, {"passwordClear", "Fresh1pass"}, {"role", "staff"}}, admin));
  std::filesystem::path scan = app.dir.path / "scan 1.png";
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // out before the command copies the file.
  std::ofstream(scan) << "png";
  app.dialogs.push_answers({scan.string()});
  ok("select_and_copy_attachment", {{"recordId", record}}, vet);
  std::string attachment;
  {
    auto l = app.lock();
    // The attachment's id is read from the record's JSON list, for delete_attachment further down.
    // Statement and lock end with the block, before the next command runs.
    Stmt st(l.db(), "SELECT attachments FROM medical_records WHERE id = ?1");
    st.bind(1, record);
    ASSERT_TRUE(st.step());
    attachment = json::parse(st.text(0)).at(0)["id"];
  }
  ok("update_owner", {{"id", owner}, {"name", "Anne"}, {"phone", "555"}}, admin);
  ok("update_pet", {{"id", pet}, {"name", "Rex"}, {"species", "dog"}, {"breed", "Lab"}}, admin);
  ok("update_medical_record", {{"id", record}, {"notes", "m"}}, vet);
  ok("update_queue_item_status", {{"id", queued}, {"status", "done"}}, admin);
  ok("update_appointment", {{"id", appointment}, {"petId", pet}, {"title", "Visit"}, {"startTime", 1}, {"endTime", 3},
                            {"notes", nullptr}}, admin);
  ok("pay_invoice", {{"invoiceId", invoice}}, admin);
  ok("update_inventory_stock", {{"id", "V 1/x"}, {"change", -1}}, admin);
  ok("create_prescription", {{"petId", pet}, {"recordId", record}, {"medicationName", "Amoxicillin"}, {"dosage", "5mg"},
                             {"frequency", "daily"}, {"duration", "7"}, {"instructions", nullptr},
                             {"inventoryItemId", nullptr}, {"quantity", nullptr}}, vet);
  ok("admin_update_user_role", {{"targetUserId", user}, {"role", "vet"}}, admin);
  ok("admin_reset_user_password", {{"targetUserId", user}, {"temporaryPassword", "Temp1pass"}}, admin);
  // Run in the desk user's session, which keeps the password change away from the admin and vet
  // accounts whose tokens the deletions still use.
  ok("change_password", {{"oldPassword", test::kAdminPassword}, {"newPassword", "Other1pass"}}, app.session_for(staff_id));
  // Deletions go from the dependent to its parent: attachment before record, record before pet,
  // pet before owner. The other way round, a later command could name a row that is already gone.
  ok("delete_attachment", {{"recordId", record}, {"attachmentId", attachment}}, vet);
  ok("delete_queue_item", {{"id", queued}}, admin);
  ok("delete_appointment", {{"id", appointment}}, admin);
  ok("delete_medical_record", {{"id", record}}, admin);
  ok("admin_delete_user", {{"targetUserId", user}}, admin);
  ok("delete_pet", {{"id", pet}}, admin);
  ok("delete_owner", {{"id", owner}}, admin);

  Router hub(hub_route_table());
  // The set holds method and matched route, so repeats of a route count once. The 26 commands run
  // through ok must give 26 entries; two that shared a route, with nothing else queued, would
  // leave it short.
  std::set<std::string> routes;
  auto l = app.lock();
  Stmt st(l.db(), "SELECT method, endpoint FROM pending_changes ORDER BY id");
  while (st.step()) {
    std::string method = st.text(0), endpoint = st.text(1);
    auto route = hub.route_of(method, endpoint);
    EXPECT_TRUE(route) << method << " " << endpoint << " is no route of the hub";
    if (route) routes.insert(method + " " + *route);
  }
  // One of each: every kind of change the page can make on a spoke.
  EXPECT_EQ(routes.size(), 26u);
}

}  // namespace
}  // namespace kestrova
