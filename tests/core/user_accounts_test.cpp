// Administrators' account commands: checks, writes, audit rows, and the
// changes a spoke queues for its hub.
#include <gtest/gtest.h>

#include <regex>

#include "core/auth_fixture.h"

namespace kestrova::test {
namespace {

// Runs the administrator account commands through a TestApp and compares the exact answers, then
// counts rows in users, audit_logs and pending_changes to see what was kept. Each test builds its
// own app, so the counts start from the seeded admin U-000001 plus whatever add_user put in. The
// answer alone is not enough: a refusal must also leave the tables as they were. The spoke tests
// set the mode before their first command, because the mode decides whether a write is also queued
// for the hub.
constexpr int64_t kT0 = 1'700'000'000;

using Queued = QueuedChange;

std::vector<Queued> queued(TestApp& app) { return queued_changes(app); }

TEST(UserAccounts, CreateAndList) {
  TestApp app;
  ManualClock clock(at_seconds(kT0));
  std::string admin = app.admin_token();
  json id = app.ok("admin_create_user",
                   {{"sessionToken", admin}, {"username", "carol"}, {"passwordClear", "Carol1pass"}, {"role", "vet"}});
  ASSERT_TRUE(id.is_string());
  // New accounts get KD- and eight uppercase hex digits, unlike the seeded admin's U-000001.
  EXPECT_TRUE(std::regex_match(id.get<std::string>(), std::regex("KD-[0-9A-F]{8}")));

  json users = app.ok("admin_get_users", {{"sessionToken", admin}});
  ASSERT_EQ(users.size(), 2u);
  // The order of the list is not assumed: carol is picked by her id, and the other of the two rows
  // must then be the seeded admin.
  json carol = users[0]["id"] == id ? users[0] : users[1];
  // Comparing the dumped text fixes the order of the keys as well as the values. created_at can be
  // a literal because ManualClock holds the time at kT0.
  EXPECT_EQ(carol.dump(), R"({"id":")" + id.get<std::string>() +
                              R"(","username":"carol","role":"vet","created_at":1700000000,"password_changed":false})");
  json first = users[0]["id"] == id ? users[1] : users[0];
  EXPECT_EQ(first["id"], "U-000001");
  EXPECT_EQ(first["password_changed"], false);

  // The LIKE pattern asks for a bcrypt hash of cost 12, so a password stored in clear, or hashed
  // at another cost, would count 0.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE username = 'carol' AND hashed_pw LIKE '$2b$12$%' AND "
                       "failed_attempts = 0 AND lockout_until = 0"),
            1);
  // user_id is the admin who acted and target_id the account made; swapping them would count 0.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs WHERE user_id = 'U-000001' AND action = 'admin_create_user' "
                       "AND target_id = '" + id.get<std::string>() + "' AND details = 'Created user: carol'"),
            1);

  // Password and role are both valid here, so the duplicate name is the one thing left to refuse.
  EXPECT_EQ(app.err("admin_create_user",
                    {{"sessionToken", admin}, {"username", "carol"}, {"passwordClear", "Other1pass"}, {"role", "staff"}}),
            "That user name is already taken.");
  // Still the one row from the first create: a refused create leaves no audit row.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs"), 1);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM pending_changes"), 0);
}

TEST(UserAccounts, ValidationTexts) {
  TestApp app;
  std::string t = app.admin_token();
  // bob has to exist, so that reset and role are refused for their input and not for an unknown
  // target.
  std::string bob = app.add_user("bob", "staff");
  auto create = [&](const char* role, const char* pw) {
    return app.err("admin_create_user", {{"sessionToken", t}, {"username", "x"}, {"passwordClear", pw}, {"role", role}});
  };
  auto reset = [&](const char* pw) {
    return app.err("admin_reset_user_password", {{"sessionToken", t}, {"targetUserId", bob}, {"temporaryPassword", pw}});
  };
  auto role = [&](const char* r) {
    return app.err("admin_update_user_role", {{"sessionToken", t}, {"targetUserId", bob}, {"role", r}});
  };
  // Roles match exactly: wrong case, a trailing space and the empty string are refused just like
  // an unknown word.
  for (const char* bad : {"Admin", "", "staff ", "VET", "owner"}) {
    // "short" would fail the password rules too, so this answer also shows that the role is
    // checked before the password.
    EXPECT_EQ(create(bad, "short"), "Invalid role. Role must be admin, vet, or staff.") << bad;
    EXPECT_EQ(role(bad), "Invalid role.") << bad;
  }
  struct Case {
    const char* pw;
    const char* answer;
  } cases[] = {
      {"Abcdef1", "Password must be at least 8 characters long."},
      {"abcdefg", "Password must be at least 8 characters long."},
      {"Abcdefgh", "Password must contain at least one digit."},
      {"abcdefg1", "Password must contain at least one uppercase letter."},
  };
  // "abcdefg" has seven characters, no digit and no uppercase letter, and the length is what gets
  // reported. "Abcdefgh" lacks only the digit and "abcdefg1" only the uppercase letter. Create and
  // reset must give the same texts.
  for (const Case& c : cases) {
    EXPECT_EQ(create("vet", c.pw), c.answer) << c.pw;
    EXPECT_EQ(reset(c.pw), c.answer) << c.pw;
  }
  EXPECT_EQ(app.err("admin_delete_user", {{"sessionToken", t}, {"targetUserId", "U-000001"}}),
            "You cannot delete your own account.");
  // The admin and bob: none of the refused creates left a user "x" behind.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs"), 0);
}

TEST(UserAccounts, ResetLiftsTheLockAndForcesAChange) {
  TestApp app;
  ManualClock clock(at_seconds(kT0));
  std::string bob = app.add_user("bob", "staff");
  {
    // The inner braces let go of the lock before the commands below run.
    auto l = app.lock();
    // The lock runs to ten minutes past the pinned clock, so it is still in force when the reset
    // comes.
    l.db().run("UPDATE users SET failed_attempts = 5, lockout_until = ?1 WHERE id = ?2", {kT0 + 600, bob});
  }
  EXPECT_EQ(app.ok("admin_reset_user_password",
                   {{"sessionToken", app.admin_token()}, {"targetUserId", bob}, {"temporaryPassword", "Temp1pass"}}),
            nullptr);
  // add_user leaves password_changed at 1, so the 0 here is the reset's own doing.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE id = '" + bob +
                           "' AND failed_attempts = 0 AND lockout_until = 0 AND password_changed = 0"),
            1);
  // The clock has not moved, so this sign-in works only because the reset cleared the lock.
  json u = app.ok("login_user", {{"username", "bob"}, {"password", "Temp1pass"}});
  EXPECT_EQ(u["must_change_password"], true);
}

TEST(UserAccounts, WritesToUnknownIdsAreRefusedAnotherAdminMayGo) {
  TestApp app;
  std::string t = app.admin_token();
  std::string other = app.add_user("other", "admin");
  EXPECT_EQ(app.err("admin_update_user_role", {{"sessionToken", t}, {"targetUserId", "KD-NOONE"}, {"role", "vet"}}),
            "User not found.");
  EXPECT_EQ(app.err("admin_delete_user", {{"sessionToken", t}, {"targetUserId", "KD-NOONE"}}), "User not found.");
  EXPECT_EQ(app.ok("admin_delete_user", {{"sessionToken", t}, {"targetUserId", other}}), nullptr);  // another admin
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 1);
  auto l = app.lock();
  // One row is expected for three commands: the two refused ones left no trace in the log.
  Stmt st(l.db(), "SELECT action, target_id, details FROM audit_logs ORDER BY id");
  std::vector<std::string> rows;
  while (st.step()) rows.push_back(st.text(0) + "|" + st.text(1) + "|" + st.text(2));
  EXPECT_EQ(rows, (std::vector<std::string>{"admin_delete_user|" + other + "|Deleted user account"}));
}

TEST(UserAccounts, SpokeQueuesEachWriteBeforeMakingIt) {
  TestApp app;
  app.set_mode("spoke");
  std::string t = app.admin_token();
  std::string bob = app.add_user("bob", "staff");
  // The umlaut and the quotes check that the queued body is valid JSON with the name unchanged.
  std::string id = app.ok("admin_create_user", {{"sessionToken", t},
                                                {"username", "döra \"D\""},
                                                {"passwordClear", "Temp1pass"},
                                                {"role", "vet"}});
  app.ok("admin_update_user_role", {{"sessionToken", t}, {"targetUserId", bob}, {"role", "vet"}});
  // No such user exists here, yet a spoke accepts the change, where the same command in the test
  // above answers "User not found." The slash and question mark must be percent-encoded, or they
  // would alter the queued path.
  app.ok("admin_update_user_role", {{"sessionToken", t}, {"targetUserId", "KD-AB/CD?x"}, {"role", "admin"}});
  app.ok("admin_reset_user_password", {{"sessionToken", t}, {"targetUserId", bob}, {"temporaryPassword", "Temp2pass"}});
  app.ok("admin_delete_user", {{"sessionToken", t}, {"targetUserId", bob}});
  // A name that is taken fails locally; its queued change stays for the hub to refuse.
  app.err("admin_create_user", {{"sessionToken", t}, {"username", "admin"}, {"passwordClear", "Temp1pass"}, {"role", "vet"}});

  // Oldest first. Each body ends with the acting admin as user_id, and the create carries the id
  // the spoke chose, so hub and spoke can hold the same account under one id.
  std::vector<Queued> want = {
      {"/users", "POST",
       R"({"id":")" + id + R"(","username":"döra \"D\"","password_clear":"Temp1pass","role":"vet","user_id":"U-000001"})"},
      {"/users/" + bob + "/role", "PATCH", R"({"role":"vet","user_id":"U-000001"})"},
      {"/users/KD-AB%2FCD%3Fx/role", "PATCH", R"({"role":"admin","user_id":"U-000001"})"},
      {"/users/" + bob + "/reset-password", "PATCH", R"({"temporary_password":"Temp2pass","user_id":"U-000001"})"},
      {"/users/" + bob, "DELETE", R"({"user_id":"U-000001"})"},
  };
  std::vector<Queued> got = queued(app);
  // The extra entry is the create for the taken name. Its id never reached the test, so only its
  // endpoint is checked below.
  ASSERT_EQ(got.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_EQ(got.back().endpoint, "/users");
  // Local copies were written too.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE id = '" + id + "'"), 1);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE id = '" + bob + "'"), 0);
  // Create, two role changes, reset and delete make five; the failed create adds none, though its
  // change stays queued.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs"), 5);
}

TEST(UserAccounts, FailedQueueingWritesNothing) {
  TestApp app;
  app.set_mode("spoke");
  std::string t = app.admin_token();
  std::string bob = app.add_user("bob", "staff");
  // Broken only after bob is added, so that each command below has a real target and fails on the
  // queue alone.
  break_queue(app);
  const std::string fail = "Failed to queue pending change: queue unwritable";
  EXPECT_EQ(app.err("admin_create_user",
                    {{"sessionToken", t}, {"username", "eve"}, {"passwordClear", "Temp1pass"}, {"role", "vet"}}),
            fail);
  EXPECT_EQ(app.err("admin_update_user_role", {{"sessionToken", t}, {"targetUserId", bob}, {"role", "vet"}}), fail);
  EXPECT_EQ(app.err("admin_reset_user_password",
                    {{"sessionToken", t}, {"targetUserId", bob}, {"temporaryPassword", "Temp2pass"}}),
            fail);
  EXPECT_EQ(app.err("admin_delete_user", {{"sessionToken", t}, {"targetUserId", bob}}), fail);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 2);
  // Role, password flag and the row itself are as add_user left them, so the role change, the
  // reset and the delete all stopped before their write.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE id = '" + bob + "' AND role = 'staff' AND password_changed = 1"),
            1);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs"), 0);
}

TEST(UserAccounts, HubAndStandaloneQueueNothing) {
  for (const char* mode : {"standalone", "hub"}) {
    TestApp app;
    app.set_mode(mode);
    std::string t = app.admin_token();
    std::string bob = app.add_user("bob", "staff");
    app.ok("admin_update_user_role", {{"sessionToken", t}, {"targetUserId", bob}, {"role", "vet"}});
    app.ok("admin_delete_user", {{"sessionToken", t}, {"targetUserId", bob}});
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM pending_changes"), 0) << mode;
    // Two audit rows show that both commands did their work, so the empty queue is not just the
    // result of a refusal.
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs"), 2) << mode;
  }
}

}  // namespace
}  // namespace kestrova::test
