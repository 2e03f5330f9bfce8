// The audit log as administrators read, count and prune it.
#include <gtest/gtest.h>

#include "core/auth_fixture.h"

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

// Checks the log from both ends: rows written by real commands under a hand-moved clock, and rows
// inserted directly with chosen timestamps to test paging and pruning. The commands run with an
// administrator's token, and the expected values are worked out from kT0, the fixed start time, so
// no result depends on the real clock.
constexpr int64_t kT0 = 1'700'000'000;

// Timestamps run from 1 to n in insertion order, so the newest row carries n and a page's place
// can be read from its timestamps.
void add_rows(TestApp& app, int n, const std::string& user = "U-000001") {
  auto l = app.lock();
  for (int i = 1; i <= n; ++i)
    l.db().run("INSERT INTO audit_logs (user_id, action, target_id, details, timestamp) VALUES (?1, 'x', 't', 'd', ?2)",
               {user, i});
}

// Each action happens one second after the last, giving the four rows distinct times from kT0 to
// kT0 + 3. Taking an administrator's token from the fixture writes no row, so ids 1 to 4 belong to
// these actions alone.
TEST(AuditLogs, RowsOfUserActionsNewestFirst) {
  TestApp app;
  // Declared after app, so it is destroyed first and the process clock is restored before app
  // goes.
  ManualClock clock(at_seconds(kT0));
  std::string bob = app.add_user("bob", "staff");
  set_password(app, bob, "Right1pass");
  json s = app.ok("login_user", {{"username", "bob"}, {"password", "Right1pass"}});
  clock.advance(1s);
  app.ok("logout_user", {{"sessionToken", s["session_token"]}});
  clock.advance(1s);
  std::string admin = app.admin_token();
  app.ok("admin_update_user_role", {{"sessionToken", admin}, {"targetUserId", bob}, {"role", "vet"}});
  clock.advance(1s);
  app.ok("admin_delete_user", {{"sessionToken", admin}, {"targetUserId", bob}});

  json rows = app.ok("get_audit_logs", {{"sessionToken", admin}});
  // Stops the test on any other size, because the checks below index four rows.
  ASSERT_EQ(rows.size(), 4u);
  // Builds the expected row in the order the command writes its keys. Comparing dumped text makes
  // a changed key order fail as well as a changed value.
  auto row = [&](int64_t id, const std::string& user, const std::string& name, const std::string& action,
                 const std::string& target, const std::string& details, int64_t ts) {
    json j;
    j["id"] = id;
    j["user_id"] = user;
    j["username"] = name;
    j["action"] = action;
    j["target_id"] = target;
    j["details"] = details;
    j["timestamp"] = ts;
    return j.dump();
  };
  // bob's rows outlive him, named "Unknown".
  EXPECT_EQ(rows[0].dump(), row(4, "U-000001", "admin", "admin_delete_user", bob, "Deleted user account", kT0 + 3));
  EXPECT_EQ(rows[1].dump(),
            row(3, "U-000001", "admin", "admin_update_user_role", bob, "Updated user role to: vet", kT0 + 2));
  // The name is looked up when the log is read: bob existed when this row was written, yet it now
  // shows "Unknown", while his id stays.
  EXPECT_EQ(rows[2].dump(), row(2, bob, "Unknown", "logout_user", bob, "User logged out", kT0 + 1));
  EXPECT_EQ(rows[3].dump(), row(1, bob, "Unknown", "login_user", bob, "User logged in: bob", kT0));
  EXPECT_EQ(app.ok("get_audit_logs_count", {{"sessionToken", admin}}), 4);
}

TEST(AuditLogs, Paging) {
  TestApp app;
  std::string t = app.admin_token();
  EXPECT_EQ(app.ok("get_audit_logs", {{"sessionToken", t}}), json::array());
  EXPECT_EQ(app.ok("get_audit_logs_count", {{"sessionToken", t}}), 0);
  add_rows(app, 60);
  // A null limit or offset is left out of the call. By default a page has 50 rows from the newest;
  // -1 means no limit and 0 gives an empty page.
  struct Case {
    json limit, offset;
    size_t size;
    int64_t first_ts;
  } cases[] = {
      {nullptr, nullptr, 50, 60}, {nullptr, 50, 10, 10}, {-1, nullptr, 60, 60},
      {-1, 55, 5, 5},             {0, nullptr, 0, 0},    {5, 10, 5, 50},
  };
  for (const Case& c : cases) {
    json args = {{"sessionToken", t}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    if (!c.offset.is_null()) args["offset"] = c.offset;
    json rows = app.ok("get_audit_logs", args);
    ASSERT_EQ(rows.size(), c.size) << args.dump();
    // An empty page has no first or last row to read.
    if (c.size) {
      EXPECT_EQ(rows[0]["timestamp"], c.first_ts) << args.dump();
      // Timestamps fall by one per row: limit 5 at offset 10 skips 60 to 51, starts at 50 and ends
      // at 50 - 5 + 1 = 46.
      EXPECT_EQ(rows.back()["timestamp"], c.first_ts - static_cast<int64_t>(c.size) + 1) << args.dump();
    }
  }
  EXPECT_EQ(app.ok("get_audit_logs_count", {{"sessionToken", t}}), 60);
}

TEST(AuditLogs, PruneKeepsThirtyDays) {
  TestApp app;
  ManualClock clock(at_seconds(kT0));
  {
    auto l = app.lock();
    // Thirty days are 30 * 86400 = 2592000 seconds. The three ages are one second past the limit,
    // exactly on it, and new; only the first may go.
    for (int64_t age : {2592001, 2592000, 0})
      l.db().run("INSERT INTO audit_logs (user_id, action, target_id, details, timestamp) VALUES ('u', 'x', 't', 'd', ?1)",
                 {kT0 - age});
  }
  std::string t = app.admin_token();
  // The answer is the number of rows removed, so the repeat below gives 0.
  EXPECT_EQ(app.ok("delete_old_audit_logs", {{"sessionToken", t}}), 1);
  EXPECT_EQ(count(app, "SELECT MIN(timestamp) FROM audit_logs"), kT0 - 2592000);
  EXPECT_EQ(app.ok("delete_old_audit_logs", {{"sessionToken", t}}), 0);
  EXPECT_EQ(app.ok("get_audit_logs_count", {{"sessionToken", t}}), 2);  // pruning writes no row
}

// Reading the log or the user list needs the network configuration row first, even for a valid
// administrator, so without it both commands are refused instead of assuming a mode.
TEST(AuditLogs, ConfigurationUnreadable) {
  TestApp app;
  std::string t = app.admin_token();
  {
    auto l = app.lock();
    l.db().exec("DELETE FROM network_config");
  }
  EXPECT_EQ(app.err("get_audit_logs", {{"sessionToken", t}}),
            "Failed to load network config: Query returned no rows");
  EXPECT_EQ(app.err("admin_get_users", {{"sessionToken", t}}),
            "Failed to load network config: Query returned no rows");
}

}  // namespace
}  // namespace kestrova::test
