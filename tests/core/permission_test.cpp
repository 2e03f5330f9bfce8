// Session lifetime and the role check, through the commands that use them.
#include <gtest/gtest.h>

#include "core/auth_fixture.h"

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

// The fraction matters: one nanosecond either side of this time is still the same whole second, so
// a lifetime worked out in whole seconds would pass the cases below that must fail.
const TimePoint kT0 = at_seconds(1'700'000'000) + 123456789ns;  // sub-second sign-in time

// The limit is 28800 s, eight hours, and is inclusive: a session of exactly that age still works
// and one a nanosecond older does not. An age below zero is refused as well.
TEST(Sessions, LifetimeIsExactAndNeverExtended) {
  struct Case {
    std::chrono::nanoseconds age;
    bool valid;
  } cases[] = {
      {0ns, true},
      {28800s, true},
      {28800s + 1ns, false},
      {-1ns, false},  // signed in "after" now: the clock was set back
  };
  for (const Case& c : cases) {
    TestApp app;
    ManualClock clock(kT0);
    std::string token = app.admin_token();
    // For an age of 28800 s this use falls at 14400 s. For -1 ns the integer division gives 0, so
    // the use falls on the sign-in itself and succeeds there too.
    clock.set(kT0 + c.age / 2);  // a use in between does not extend the session
    app.ok("get_audit_logs_count", {{"sessionToken", token}});
    clock.set(kT0 + c.age);
    Answer a = app.call("get_audit_logs_count", {{"sessionToken", token}});
    EXPECT_EQ(a.ok, c.valid) << c.age.count() << " ns: " << a.body;
    if (!c.valid) {
      EXPECT_EQ(a.body, "Invalid or expired session");
      clock.set(kT0);  // the entry was removed, so it stays refused
      EXPECT_EQ(app.err("get_audit_logs_count", {{"sessionToken", token}}), "Invalid or expired session");
      // Refusing the session also takes it out of the table, so a clock that is set back cannot
      // revive it.
      EXPECT_EQ(app.rt.state.sessions->size(), 0u);
    }
  }
}

TEST(Sessions, SignInSessionLastsFromItsSignIn) {
  TestApp app;
  ManualClock clock(kT0);
  set_password(app, "U-000001", "Right1pass");
  {
    // The inner block lets go of the database before the commands below run.
    auto l = app.lock();
    l.db().exec("UPDATE users SET password_changed = 1");
  }
  json u = app.ok("login_user", {{"username", "admin"}, {"password", "Right1pass"}});
  json again = app.ok("login_user", {{"username", "admin"}, {"password", "Right1pass"}});
  // A second sign-in gives a new token and leaves the first one working. The clock has not moved,
  // so both sessions began at kT0 and reach their limit together.
  EXPECT_NE(u["session_token"], again["session_token"]);
  clock.advance(28800s);
  EXPECT_TRUE(app.call("admin_get_users", {{"sessionToken", u["session_token"]}}).ok);
  // The first token was good at exactly 28800 s; one nanosecond more and the second, of the same
  // age, is refused.
  clock.advance(1ns);
  EXPECT_EQ(app.err("admin_get_users", {{"sessionToken", again["session_token"]}}), "Invalid or expired session");
}

TEST(Permission, RefusalTexts) {
  TestApp app;
  std::string staff = app.add_user("sam", "staff");
  std::string vet = app.add_user("val", "vet");
  // Role names are compared with their case: "Admin" is not "admin" and has no rights.
  std::string odd = app.add_user("odd", "Admin");
  std::string gone = app.add_user("gone", "admin");
  // The session is opened while the user still exists. Deleting the row directly leaves the
  // session in place, so the refusal comes from looking up the role and not from the token.
  std::string gone_token = app.session_for(gone);
  {
    auto l = app.lock();
    l.db().run("DELETE FROM users WHERE id = ?1", {gone});
  }
  const std::string admin_only[] = {"admin_get_users", "get_audit_logs", "get_audit_logs_count",
                                    "delete_old_audit_logs"};
  // The role is quoted as it is stored, so the odd user's refusal says 'Admin' with its capital.
  auto denied = [](const char* role) {
    return std::string("Permission denied: User role '") + role + "' is not authorized for this action";
  };
  for (const std::string& cmd : admin_only) {
    EXPECT_EQ(app.err(cmd, {{"sessionToken", app.session_for(staff)}}), denied("staff")) << cmd;
    EXPECT_EQ(app.err(cmd, {{"sessionToken", app.session_for(vet)}}), denied("vet")) << cmd;
    EXPECT_EQ(app.err(cmd, {{"sessionToken", app.session_for(odd)}}), denied("Admin")) << cmd;
    EXPECT_EQ(app.err(cmd, {{"sessionToken", ""}}), "Invalid or expired session") << cmd;
    EXPECT_EQ(app.err(cmd, {{"sessionToken", gone_token}}),
              "Permission check failed: User not found or database error: Query returned no rows")
        << cmd;
  }
  // Writes refused by role write nothing and queue nothing, even on a spoke.
  app.set_mode("spoke");
  std::string t = app.session_for(vet);
  // Each entry is a command and its arguments. The last one shows that change_password checks the
  // role as well: "Admin" is turned away before the wrong old password is reported.
  json writes[][2] = {
      {"admin_create_user", {{"sessionToken", t}, {"username", "x"}, {"passwordClear", "Abcdefg1"}, {"role", "vet"}}},
      {"admin_update_user_role", {{"sessionToken", t}, {"targetUserId", staff}, {"role", "admin"}}},
      {"admin_reset_user_password", {{"sessionToken", t}, {"targetUserId", staff}, {"temporaryPassword", "Abcdefg1"}}},
      {"admin_delete_user", {{"sessionToken", t}, {"targetUserId", staff}}},
      {"change_password", {{"sessionToken", app.session_for(odd)}, {"oldPassword", "a"}, {"newPassword", "Abcdefg1"}}},
  };
  for (auto& w : writes) {
    std::string cmd = w[0];
    EXPECT_TRUE(app.err(cmd, w[1]).starts_with("Permission denied: User role '")) << cmd;
  }
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM pending_changes"), 0);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs"), 0);
  // The seeded administrator and sam, val and odd remain; gone was deleted above and the refused
  // creation of x added nobody.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 4);
}

TEST(Permission, PoisonedSessionTable) {
  TestApp app;
  std::string token = app.admin_token();
  // Once the table is marked poisoned, the role check and the sign-out both answer with the lock
  // failure and do not go on to look for the token.
  app.rt.state.sessions->mark_poisoned_for_tests();
  EXPECT_EQ(app.err("admin_get_users", {{"sessionToken", token}}), "Failed to lock sessions");
  EXPECT_EQ(app.err("logout_user", {{"sessionToken", token}}), "Failed to lock sessions");
}

// Rights follow the user's current role and not the role held at sign-in. The session itself stays
// through a demotion, a promotion and even the deletion of its user.
TEST(Permission, DemotedAdminKeepsSessionButLosesRights) {
  TestApp app;
  std::string other = app.add_user("other", "admin");
  std::string token = app.session_for(other);
  // Served once as an admin first, so the role read is one kept in memory.
  app.ok("admin_get_users", {{"sessionToken", token}});
  app.ok("admin_update_user_role", {{"sessionToken", app.admin_token()}, {"targetUserId", other}, {"role", "staff"}});
  EXPECT_EQ(app.err("admin_get_users", {{"sessionToken", token}}),
            "Permission denied: User role 'staff' is not authorized for this action");
  // The two sessions are the demoted user's and the administrator's: changing a role does not sign
  // the user out.
  EXPECT_EQ(app.rt.state.sessions->size(), 2u);

  // A change written straight to the file through the writer counts too.
  app.rt.state.db->lock()->run("UPDATE users SET role = 'admin' WHERE id = ?1", {other});
  // The same token works again without a new sign-in, so a role kept in memory must not outlive a
  // write made through the writer, even one that no command made.
  app.ok("admin_get_users", {{"sessionToken", token}});
  app.ok("admin_delete_user", {{"sessionToken", app.admin_token()}, {"targetUserId", other}});
  // The text is the failed role lookup and not an expired session: deleting a user leaves the
  // token known, but it no longer leads to a row.
  EXPECT_TRUE(app.err("admin_get_users", {{"sessionToken", token}}).starts_with("Permission check failed: User not found"));
}

// Arguments are read in a fixed order and the first one missing is the one reported. An empty
// object therefore shows which key a command reads first; a change of that order changes the text
// callers get.
TEST(Commands, ArgumentKeysInReadingOrder) {
  TestApp app;
  struct Case {
    const char* cmd;
    const char* first_key;
  } cases[] = {
      {"login_user", "username"},          {"verify_session_allowed", "role"},
      {"logout_user", "sessionToken"},     {"change_password", "sessionToken"},
      {"admin_create_user", "sessionToken"}, {"admin_get_users", "sessionToken"},
      {"admin_update_user_role", "sessionToken"}, {"admin_reset_user_password", "sessionToken"},
      {"admin_delete_user", "sessionToken"}, {"get_audit_logs", "sessionToken"},
      {"get_audit_logs_count", "sessionToken"}, {"delete_old_audit_logs", "sessionToken"},
  };
  for (const Case& c : cases) {
    // For login_user this gives: invalid args `username` for command `login_user`: command
    // login_user missing required key username.
    EXPECT_EQ(app.err(c.cmd, json::object()), std::string("invalid args `") + c.first_key + "` for command `" + c.cmd +
                                                   "`: command " + c.cmd + " missing required key " + c.first_key);
  }
  std::string t = app.admin_token();
  EXPECT_EQ(app.err("login_user", {{"username", "admin"}}),
            "invalid args `password` for command `login_user`: command login_user missing required key password");
  // newPassword is present, so the text names oldPassword, the key that is really absent.
  EXPECT_EQ(app.err("change_password", {{"sessionToken", t}, {"newPassword", "x"}}),
            "invalid args `oldPassword` for command `change_password`: command change_password missing required key "
            "oldPassword");
  EXPECT_EQ(app.err("admin_create_user", {{"sessionToken", t}, {"username", "x"}, {"role", "vet"}}),
            "invalid args `passwordClear` for command `admin_create_user`: command admin_create_user missing "
            "required key passwordClear");
  EXPECT_EQ(app.err("admin_reset_user_password", {{"sessionToken", t}, {"targetUserId", "x"}}),
            "invalid args `temporaryPassword` for command `admin_reset_user_password`: command "
            "admin_reset_user_password missing required key temporaryPassword");
  // A number sent as text is refused and not converted, while a null limit on the next line counts
  // as no limit given.
  EXPECT_TRUE(app.err("get_audit_logs", {{"sessionToken", t}, {"limit", "5"}}).starts_with("invalid args `limit`"));
  EXPECT_TRUE(app.call("get_audit_logs", {{"sessionToken", t}, {"limit", nullptr}}).ok);
}

}  // namespace
}  // namespace kestrova::test
