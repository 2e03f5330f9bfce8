// The hub's role check on every write route that names roles: the acting
// user is the body's user_id, judged by its role in the hub's own users
// table as it stands now; a refusal is a bare 403 and writes nothing.
#include "hub_writes.h"

using namespace kestrova::test;
using njson = nlohmann::json;

namespace {

using HubRoles = HubWrites;

struct Route {
  std::string method, path;  // "{}" stands for the case's own record id
  njson body;                // user_id is added per case
  std::vector<std::string> allowed;
};

TEST_F(HubRoles, EveryRouteWithARoleList) {
  // Every account shares the administrator's password, so the password
  // change has a current password to match.
  exec("UPDATE users SET hashed_pw = (SELECT hashed_pw FROM users WHERE id = 'U-000001')");
  const njson appointment = {{"pet_id", "P1"}, {"title", "Visit"}, {"start_time", 1}, {"end_time", 2}};
  const std::vector<Route> routes = {
      {"PATCH", "/owners/O-{}", {{"name", "N"}}, {"admin", "staff", "vet"}},
      {"DELETE", "/owners/O-{}", njson::object(), {"admin"}},
      {"PATCH", "/pets/P-{}", {{"name", "N"}, {"species", "dog"}}, {"admin", "staff", "vet"}},
      {"DELETE", "/pets/P-{}", njson::object(), {"admin"}},
      {"DELETE", "/queue/Q-{}", njson::object(), {"admin", "staff"}},
      {"PATCH", "/appointments/A-{}", appointment, {"admin", "staff", "vet"}},
      {"DELETE", "/appointments/A-{}", njson::object(), {"admin", "staff", "vet"}},
      {"POST", "/auth/change_password", {{"old_password", kAdminPassword}, {"new_password", "Newer2pass"}},
       {"admin", "staff", "vet"}},
  };
  const Actor actors[] = {kAdmin, kStaff, kVet, kWrongCase, kMissing};

  int n = 0;
  for (const auto& route : routes) {
    for (const auto& actor : actors) {
      std::string k = std::to_string(++n);  // the case's rows: O-k, P-k, Q-k, A-k
      exec("INSERT INTO owners VALUES ('O-" + k + "', 'Owner', NULL, 1); INSERT INTO pets VALUES ('P-" + k + "', 'O-" +
           k + "', 'Pet', 'cat', NULL); INSERT INTO clinic_queue VALUES ('Q-" + k + "', 'P-" + k +
           "', 'waiting', 1, NULL); INSERT INTO appointments VALUES ('A-" + k + "', 'P-" + k + "', 'T', 1, 2, NULL);");
      std::string path = route.path;
      if (auto at = path.find("{}"); at != std::string::npos) path.replace(at, 2, k);
      njson body = route.body;
      body["user_id"] = actor.id;
      bool admitted = std::find(route.allowed.begin(), route.allowed.end(), actor.label) != route.allowed.end();
      SCOPED_TRACE(route.method + " " + path + " by " + actor.label);

      std::string before = dump();
      auto a = send(route.method, path, body);
      EXPECT_EQ(a.status, admitted ? 200 : 403);
      EXPECT_EQ(a.body, "");
      if (admitted) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE user_id = '" + actor.id + "'"), 1);
        exec("DELETE FROM audit_logs");
      } else {
        EXPECT_EQ(dump(), before);
      }
    }
  }
}

// The role is read when the change arrives, not when it was queued.
TEST_F(HubRoles, TheHubsCurrentRoleCounts) {
  EXPECT_EQ(send("DELETE", "/queue/Q1", {{"user_id", kVetId}}).status, 403);
  exec("UPDATE users SET role = 'staff' WHERE id = 'U-VET'");
  EXPECT_EQ(send("DELETE", "/queue/Q1", {{"user_id", kVetId}}).status, 200);
  exec("UPDATE users SET role = 'vet' WHERE id = 'U-STAFF'");
  EXPECT_EQ(send("DELETE", "/appointments/A1", {{"user_id", kStaffId}}).status, 200);
  EXPECT_EQ(send("DELETE", "/pets/P2", {{"user_id", kStaffId}}).status, 403);
}

// The routes without a role list accept any user_id, one the hub does not
// know included, and sign the audit row with it.
TEST_F(HubRoles, RoutesWithoutARoleListSignWithAnyUser) {
  struct Case {
    std::string method, path;
    njson body;
    std::string action;
  } cases[] = {
      {"POST", "/owners", {{"name", "N"}, {"created_at", 1}}, "create_owner"},
      {"POST", "/pets", {{"owner_id", "O1"}, {"name", "N"}, {"species", "cat"}}, "create_pet"},
      {"POST", "/queue", {{"pet_id", "P2"}, {"joined_at", 1}}, "create_queue_item"},
      {"PATCH", "/queue/Q1", {{"status", "done"}}, "update_queue_item_status"},
      {"POST", "/appointments", {{"pet_id", "P2"}, {"title", "T"}, {"start_time", 1}, {"end_time", 1}},
       "create_appointment"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    c.body["user_id"] = kMissingId;
    EXPECT_EQ(send(c.method, c.path, c.body).status, 200);
    EXPECT_EQ(text("SELECT user_id || ' ' || action FROM audit_logs ORDER BY id DESC LIMIT 1"),
              kMissingId + " " + c.action);
  }
}

}  // namespace
