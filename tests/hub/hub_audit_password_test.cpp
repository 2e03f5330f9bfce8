// The hub's audit-log route and a spoke user's password change, against a
// real hub process.
#include "hub_writes.h"

using namespace kestrova::test;
using njson = nlohmann::json;

namespace {

using HubAuditLog = HubWrites;
using HubPassword = HubWrites;

TEST_F(HubAuditLog, NewestFirstAPageAtATime) {
  // By timestamp the rows run 2, 3, 1 (30, 20, 10), which differs from id order in both
  // directions, so sorting by id would fail.
  exec("INSERT INTO audit_logs VALUES (1, 'U-VET', 'a1', 'T1', 'first', 10), (2, 'U-GONE', 'a2', 'T2', 'gone', 30),"
       " (3, 'U-000001', 'a3', 'T3', 'third', 20)");
  // A limit of 0 gives an empty page, while -1 gives all three rows, and a negative offset counts
  // as 0. With limit=1&offset=1, row 2 is skipped and row 3 returned. "first" occurs in row 1
  // only, yet all three come back, so search has no effect on this route.
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
  } cases[] = {
      {"", {2, 3, 1}},
      {"?limit=0", {}},
      {"?limit=2", {2, 3}},
      {"?limit=1&offset=1", {3}},
      {"?offset=-4", {2, 3, 1}},
      {"?limit=-1&search=first", {2, 3, 1}},
  };
  for (const auto& c : cases) {
    auto a = send("GET", "/audit_logs" + c.query, njson::object());
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.content_type, "application/json");
    std::vector<int64_t> ids;
    for (const auto& row : njson::parse(a.body)) ids.push_back(row["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // ordered_json keeps the keys as the hub sent them, so the dump below checks their order too.
  auto rows = nlohmann::ordered_json::parse(send("GET", "/audit_logs?limit=2", njson::object()).body);
  // U-GONE has no users row; its entry is still listed, with "Unknown" for the name.
  EXPECT_EQ(rows[0].dump(),
            R"({"id":2,"user_id":"U-GONE","username":"Unknown","action":"a2","target_id":"T2","details":"gone","timestamp":30})");
  EXPECT_EQ(rows[1]["username"], "admin");
  EXPECT_EQ(send("GET", "/audit_logs?limit=x", njson::object()).status, 400);
}

// Copying the admin's hash makes kAdminPassword vera's current password.
TEST_F(HubPassword, ChangeLiftsTheLockAndTheNewPasswordSignsIn) {
  // vera signs in on the hub itself, then changes her password on a spoke
  // while the hub had counted failed attempts against her.
  exec("UPDATE users SET hashed_pw = (SELECT hashed_pw FROM users WHERE id = 'U-000001'), failed_attempts = 3 "
       "WHERE id = 'U-VET'");
  auto session = hub_->command("login_user", njson{{"username", "vera"}, {"password", kAdminPassword}}.dump());
  ASSERT_TRUE(session.is_object());
  // Both columns are set to non-zero values after the sign-in, so the zeros checked later must
  // come from the password change.
  exec("UPDATE users SET failed_attempts = 4, lockout_until = 1 WHERE id = 'U-VET'");

  auto a = send("POST", "/auth/change_password",
                {{"old_password", kAdminPassword}, {"new_password", "Fresh9pass"}, {"user_id", kVetId}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // The three columns are joined as text: "100" is password_changed 1, failed_attempts 0,
  // lockout_until 0.
  EXPECT_EQ(text("SELECT password_changed || failed_attempts || lockout_until FROM users WHERE id = 'U-VET'"), "100");
  EXPECT_EQ(audit().back(), "U-VET|change_password|U-VET|User changed their password");

  // The sign-in made with the old password has ended; the new one signs in.
  auto args = njson{{"sessionToken", session["session_token"]}}.dump();
  // command() answers the reply's "ok" member, so null means the old session token got no result.
  EXPECT_TRUE(hub_->command("get_queue_items", args).is_null());
  auto fresh = hub_->command("login_user", njson{{"username", "vera"}, {"password", "Fresh9pass"}}.dump());
  ASSERT_TRUE(fresh.is_object());
  EXPECT_EQ(fresh["id"], kVetId);
  EXPECT_TRUE(hub_->command("login_user", njson{{"username", "vera"}, {"password", kAdminPassword}}.dump()).is_null());
}

// Every user gets the admin's hash, so kAdminPassword is the right current password for the staff
// user below.
TEST_F(HubPassword, RefusalsChangeNothing) {
  exec("UPDATE users SET hashed_pw = (SELECT hashed_pw FROM users WHERE id = 'U-000001')");
  // Each body has one fault. An unknown user is 403 even with well-formed passwords, and a missing
  // field is 422, not the 400 of a refused password.
  struct Case {
    std::string name;
    njson body;
    long status;
  } cases[] = {
      {"current password wrong", {{"old_password", "Wrong1pass"}, {"new_password", "Fresh9pass"}, {"user_id", kStaffId}},
       400},
      {"new equals current", {{"old_password", kAdminPassword}, {"new_password", kAdminPassword}, {"user_id", kStaffId}},
       400},
      {"no such user", {{"old_password", kAdminPassword}, {"new_password", "Fresh9pass"}, {"user_id", kMissingId}},
       403},
      {"no old_password", {{"new_password", "Fresh9pass"}, {"user_id", kStaffId}}, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a change is pinned on the request that made it.
    std::string before = dump();
    auto a = send("POST", "/auth/change_password", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(dump(), before);
  }
}

}  // namespace
