// What keeps accounts safe beyond the role check: the last administrator
// stays, a changed password ends the old sign-ins, a temporary password
// must be changed first, a guess that cannot be counted is refused, and a
// user name must show something.
#include <gtest/gtest.h>

#include "core/auth_fixture.h"
#include "core/errors.h"
#include "core/users.h"

namespace kestrova::test {
namespace {

// Runs commands against a fresh TestApp in each test and compares both the answer text and the
// rows or sessions left behind, so a refusal that still changed something would show. Tokens come
// either straight from the fixture or through sign_in, which runs login_user and so carries any
// mark the login sets. Passwords are planted with set_password or by an administrator's reset, and
// the session tests then try old tokens on get_queue_items to see which survived.
const std::string kMustChange = "Password change required: set a new password before doing anything else.";

// All three parameters are strings, so a swap still compiles: the caller's token comes first, then
// the account to change, then its new role.
json role_args(const std::string& t, const std::string& target, const std::string& role) {
  return {{"sessionToken", t}, {"targetUserId", target}, {"role", role}};
}

// U-000001 is the administrator a new TestApp starts with. The rule turns on how many
// administrators would remain, not on who asks: with one, demotion is refused; with two, the first
// goes through and the second is refused.
TEST(LastAdmin, CannotBeDemotedOrDeleted) {
  TestApp app;
  std::string t = app.admin_token();
  const std::string demote = kLastAdminRoleText;
  EXPECT_EQ(app.err("admin_update_user_role", role_args(t, "U-000001", "vet")), demote);
  EXPECT_EQ(app.ok("admin_update_user_role", role_args(t, "U-000001", "admin")), nullptr);  // stays admin

  // With a second administrator either may step down, but not both.
  std::string other = app.add_user("other", "admin");
  EXPECT_EQ(app.ok("admin_update_user_role", role_args(t, other, "staff")), nullptr);
  EXPECT_EQ(app.err("admin_update_user_role", role_args(t, "U-000001", "staff")), demote);
  // Two administrators minus one accepted demotion leaves one, so the refused call changed no
  // role.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE role = 'admin'"), 1);
  // The single row comes from the accepted admin-to-admin update. The two refused demotions wrote
  // none, and the demotion of the second administrator is recorded under that user's id.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs WHERE target_id = 'U-000001'"), 1);

  // The command's own-account rule hides the deletion case; the shared
  // write (which the hub's route runs) refuses it too.
  auto l = app.lock();
  // Any exception other than Refusal is not caught here and fails the test by itself.
  try {
    delete_user(l.db(), "U-000001");
    // Records the failure without leaving the test, so the query below still runs.
    ADD_FAILURE() << "the last administrator was deleted";
  } catch (const Refusal& r) {
    EXPECT_EQ(r.what(), std::string(kLastAdminDeleteText));
    EXPECT_EQ(r.kind, RefusalKind::Conflict);
  }
  // Reads through the lock already held in this test. The role is part of the condition, so a row
  // that survived but lost its role would also give 0.
  Stmt st(l.db(), "SELECT COUNT(*) FROM users WHERE id = 'U-000001' AND role = 'admin'");
  st.first_row();
  EXPECT_EQ(st.int64(0), 1);
}

// Sign-in through the command, so the session is marked as the login made it.
std::string sign_in(TestApp& app, const std::string& user, const std::string& pw) {
  // An answer object without a session_token gives an empty string here instead of throwing, and
  // the caller's next command then shows the problem.
  json u = app.ok("login_user", {{"username", user}, {"password", pw}});
  return u.value("session_token", "");
}

// Bob has two sessions, so ending just the latest one would not pass. The administrator's session
// shows that the removal goes by user and does not empty the whole store.
TEST(PasswordSessions, ResetEndsTheUsersSessions) {
  TestApp app;
  std::string bob = app.add_user("bob", "staff");
  set_password(app, bob, "Right1pass");
  std::string one = sign_in(app, "bob", "Right1pass");
  std::string two = sign_in(app, "bob", "Right1pass");
  std::string admin = app.admin_token();
  app.ok("admin_reset_user_password", {{"sessionToken", admin}, {"targetUserId", bob}, {"temporaryPassword", "Temp1pass"}});
  for (const auto& t : {one, two}) EXPECT_EQ(app.err("get_queue_items", {{"sessionToken", t}}), "Invalid or expired session");
  EXPECT_TRUE(app.call("get_queue_items", {{"sessionToken", admin}}).ok);  // others' sessions stay

  // An administrator resetting their own password keeps the session doing it.
  std::string admin2 = app.admin_token();
  // Both admin and admin2 belong to U-000001, so the store must spare one session by its token
  // while ending the user's others.
  app.ok("admin_reset_user_password",
         {{"sessionToken", admin}, {"targetUserId", "U-000001"}, {"temporaryPassword", "Temp2pass"}});
  // The surviving session is not held to the temporary password either: an ordinary command still
  // works.
  EXPECT_TRUE(app.call("get_queue_items", {{"sessionToken", admin}}).ok);
  EXPECT_EQ(app.err("get_queue_items", {{"sessionToken", admin2}}), "Invalid or expired session");
}

TEST(PasswordSessions, TemporaryPasswordAllowsOnlyTheChange) {
  TestApp app;
  std::string admin = app.admin_token();
  std::string bob = app.add_user("bob", "vet");
  app.ok("admin_reset_user_password", {{"sessionToken", admin}, {"targetUserId", bob}, {"temporaryPassword", "Temp1pass"}});
  // Calls login_user directly because sign_in would drop the must_change_password flag checked
  // next.
  json u = app.ok("login_user", {{"username", "bob"}, {"password", "Temp1pass"}});
  ASSERT_EQ(u["must_change_password"], true);
  std::string t = u["session_token"];
  // A second sign-in leaves the first session in place: t still answers with the password rule
  // below, not as an expired session.
  std::string other = sign_in(app, "bob", "Temp1pass");

  // One write and two reads, to show that the restriction covers both kinds.
  struct Call {
    const char* name;
    json args;
  } refused[] = {
      {"create_medical_record", {{"petId", "P"}, {"dateAdded", 1}, {"administeredItems", json::array()}}},
      {"get_owners", json::object()},
      {"get_queue_items", json::object()},
  };
  // Each entry is copied, because the token is added to its arguments.
  for (auto c : refused) {
    c.args["sessionToken"] = t;
    EXPECT_EQ(app.err(c.name, c.args), kMustChange) << c.name;
  }
  // This command takes a role and no token, so a session's restriction has nothing to act on.
  EXPECT_EQ(app.ok("verify_session_allowed", {{"role", "vet"}}), true);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM medical_records"), 0);

  // The change frees this session and ends the other one.
  app.ok("change_password", {{"sessionToken", t}, {"oldPassword", "Temp1pass"}, {"newPassword", "Mine1pass"}});
  // The same token works without a new sign-in, so the change must lift the restriction on the
  // stored session as well as on the user's row.
  EXPECT_TRUE(app.call("get_queue_items", {{"sessionToken", t}}).ok);
  EXPECT_EQ(app.err("get_queue_items", {{"sessionToken", other}}), "Invalid or expired session");
  EXPECT_EQ(app.ok("logout_user", {{"sessionToken", t}}), nullptr);
}

// Three sessions separate the cases: the one making the change stays, the same user's other one
// ends, and another user's stays.
TEST(PasswordSessions, ChangeEndsTheOtherSessionsOnly) {
  TestApp app;
  std::string bob = app.add_user("bob", "staff");
  set_password(app, bob, "Right1pass");
  std::string here = sign_in(app, "bob", "Right1pass");
  std::string there = sign_in(app, "bob", "Right1pass");
  std::string carol = app.session_for(app.add_user("carol", "staff"));
  app.ok("change_password", {{"sessionToken", here}, {"oldPassword", "Right1pass"}, {"newPassword", "Other1pass"}});
  EXPECT_TRUE(app.call("get_queue_items", {{"sessionToken", here}}).ok);
  EXPECT_EQ(app.err("get_queue_items", {{"sessionToken", there}}), "Invalid or expired session");
  EXPECT_TRUE(app.call("get_queue_items", {{"sessionToken", carol}}).ok);
}

// With the connection set to query_only, SQLite refuses writes while reads still work, so the
// stored hash can be read but a failed attempt cannot be saved. Sign-in must then refuse before it
// reveals whether the password matched.
TEST(Lockout, AGuessThatCannotBeCountedIsRefused) {
  TestApp app;
  std::string bob = app.add_user("bob", "staff");
  set_password(app, bob, "Right1pass");
  {
    // The lock is released at the end of this block, before the sign-ins below need the database.
    auto l = app.lock();
    l.db().exec("PRAGMA query_only = ON");  // as a read-only file would
  }
  // The part after the last colon is SQLite's own message for a refused write.
  const std::string refused = "Sign-in is unavailable: the attempt could not be recorded: attempt to write a readonly database";
  // Seven tries go past the five failures that normally lock an account, so a lockout answer would
  // show up here.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(app.err("login_user", {{"username", "bob"}, {"password", "Wrong1pass"}}), refused);
  // The right password cannot be told from a wrong one then, so no guess pays.
  EXPECT_EQ(app.err("login_user", {{"username", "bob"}, {"password", "Right1pass"}}), refused);
  EXPECT_EQ(app.rt.state.sessions->size(), 0u);
  {
    // Writing must be possible again before the last sign-in, which has to save its result.
    auto l = app.lock();
    l.db().exec("PRAGMA query_only = OFF");
  }
  // Eight refused attempts left no count behind, so the right password works at once below.
  EXPECT_EQ(count(app, "SELECT failed_attempts FROM users WHERE id = '" + bob + "'"), 0);
  EXPECT_TRUE(app.call("login_user", {{"username", "bob"}, {"password", "Right1pass"}}).ok);
}

TEST(Lockout, RefusedSpokeSignInLeavesTheCountersAlone) {
  TestApp app;
  std::string bob = app.add_user("bob", "staff");
  set_password(app, bob, "Right1pass");
  {
    auto l = app.lock();
    // Starts at 3 because a good sign-in clears the counter to 0 and a failed one would make it 4;
    // an unchanged 3 rules out both.
    l.db().run("UPDATE users SET failed_attempts = 3 WHERE id = ?1", {bob});
  }
  app.set_mode("spoke");
  set_probe(app, HubProbeResult::fail("offline"));
  EXPECT_TRUE(app.err("login_user", {{"username", "bob"}, {"password", "Right1pass"}}).starts_with("Cannot log in"));
  EXPECT_EQ(count(app, "SELECT failed_attempts FROM users WHERE id = '" + bob + "'"), 3);
}

// Names are judged by their characters, not their bytes: Unicode spaces alone count as blank, and
// a control character encoded in two bytes is still found. Spaces around visible text are
// accepted.
TEST(UserNames, MustShowSomething) {
  TestApp app;
  std::string t = app.admin_token();
  struct Case {
    // Held as std::string so that a name can contain a NUL; that case passes its length of 5,
    // since a plain literal would end at the NUL.
    std::string name;
    const char* answer;  // null: accepted
  } cases[] = {
      {"", "Username must not be empty or blank."},
      {"   ", "Username must not be empty or blank."},
      {"\u3000\u00a0", "Username must not be empty or blank."},
      {"tab\there", "Username must not contain control characters."},
      {"line\nbreak", "Username must not contain control characters."},
      {std::string("nul\0x", 5), "Username must not contain control characters."},
      {"del\x7f", "Username must not contain control characters."},
      {"nel\xc2\x85", "Username must not contain control characters."},
      {"bad\xff", "Username must be valid UTF-8 text."},
      {"dr. lee", nullptr},
      {" Zoë ", nullptr},
  };
  for (const auto& c : cases) {
    json args = {{"sessionToken", t}, {"username", c.name}, {"passwordClear", "Temp1pass"}, {"role", "vet"}};
    if (c.answer)
      EXPECT_EQ(app.err("admin_create_user", args), c.answer) << c.name;
    else
      EXPECT_TRUE(app.call("admin_create_user", args).ok) << c.name;
  }
  // The initial administrator plus the two accepted names; no refused name left a row.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 3);
}

}  // namespace
}  // namespace kestrova::test
