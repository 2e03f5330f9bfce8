// Sign-in with its lockout and a spoke's rules, the stored-login check,
// sign-out and the user's own password change.
#include <gtest/gtest.h>

#include <thread>

#include "core/audit_log.h"
#include "core/password.h"
#include "core/auth_fixture.h"

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

// Follows a user through sign-in, lockout, the spoke's hub check, sign-out and password change,
// each test on its own TestApp. Known passwords are planted as cheap hashes, commands run through
// the dispatcher, and the counters, sessions, audit rows and queued changes are then read back.
// Tests that depend on time move a ManualClock from kT0, so lock ends and session expiry are exact
// to the second. A refusal is expected to leave these records alone, apart from a wrong password,
// which is counted.
constexpr int64_t kT0 = 1'700'000'000;

// Returns the raw answer so that tests can check a refusal's text or a success with the same call.
Answer login(TestApp& app, const std::string& user, const std::string& pw) {
  return app.call("login_user", {{"username", user}, {"password", pw}});
}

// Works for integer columns only, since the value comes back through count. Both strings go
// straight into the SQL, so pass a fixed column name and an id made by the fixture.
int64_t column(TestApp& app, const std::string& col, const std::string& id) {
  return count(app, "SELECT " + col + " FROM users WHERE id = '" + id + "'");
}

TEST(Login, AnswersTheUserAndOpensASession) {
  TestApp app;
  set_password(app, "U-000001", "Right1pass");
  // Sign-in needs no session, so a stray token in the arguments must not get in the way.
  json u = app.ok("login_user", {{"username", "admin"}, {"password", "Right1pass"}, {"sessionToken", "ignored"}});
  ASSERT_EQ(u.size(), 5u);
  std::vector<std::string> keys;
  for (auto& [k, v] : u.items()) keys.push_back(k);
  // The keys are compared as a list, so their order is part of what callers can rely on.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "role", "session_token", "must_change_password"}));
  EXPECT_EQ(u["id"], "U-000001");
  EXPECT_EQ(u["username"], "admin");
  EXPECT_EQ(u["role"], "admin");
  EXPECT_EQ(u["must_change_password"], true);  // initial administrator
  std::string token = u["session_token"];
  EXPECT_EQ(token.size(), 36u);
  // Until the temporary password is changed the session does nothing else.
  EXPECT_EQ(app.err("get_audit_logs_count", {{"sessionToken", token}}),
            "Password change required: set a new password before doing anything else.");
  // Taken only after the last command, since commands use the same database lock.
  auto l = app.lock();
  json rows = list_audit_logs(l.db(), -1, 0);
  EXPECT_EQ(rows[0]["action"], "login_user");
  EXPECT_EQ(rows[0]["target_id"], "U-000001");
  EXPECT_EQ(rows[0]["details"], "User logged in: admin");
}

// An unknown name and a name in the wrong case get the same answer as a wrong password, so the
// text does not tell whether the account exists. A stored hash that is not bcrypt is a separate
// error and is not counted as a failed attempt.
TEST(Login, RefusalsChangeNothing) {
  TestApp app;
  std::string bob = app.add_user("bob", "staff");
  set_password(app, bob, "Right1pass");
  std::string des = app.add_user("des", "staff");
  {
    auto l = app.lock();
    l.db().run("UPDATE users SET hashed_pw = 'abJnggxhB/yWI' WHERE id = ?1", {des});  // crypt(3) DES form
  }
  struct Case {
    const char* user;
    const char* pw;
    const char* answer;
  } cases[] = {
      {"nobody", "Right1pass", "Invalid username or password"},
      {"Bob", "Right1pass", "Invalid username or password"},  // names match exactly
      {"des", "Right1pass", "Failed to verify password: invalid bcrypt hash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(login(app, c.user, c.pw).body, c.answer) << c.user;
  }
  // Summed over every user, so a count put on the wrong account would show too.
  EXPECT_EQ(count(app, "SELECT SUM(failed_attempts) FROM users"), 0);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs"), 0);
  EXPECT_EQ(app.rt.state.sessions->size(), 0u);
}

// A hash whose cost would keep a core (and the database lock) busy for
// hours, from a pull or an old file: a wrong password at once, never worked
// out, and counted like one.
TEST(Login, HashAboveCostFourteenIsAWrongPasswordAtOnce) {
  TestApp app;
  std::string slow = app.add_user("slow", "staff");
  {
    auto l = app.lock();
    // The prefix of 7 characters and 53 more make the 60 of a well-formed bcrypt hash, so only its
    // cost stands out. Each step in cost doubles the work: 31 means 2^31 rounds, against 2^14 at
    // the highest cost accepted.
    l.db().run("UPDATE users SET hashed_pw = ?1 WHERE id = ?2", {"$2b$31$" + std::string(53, 'A'), slow});
  }
  // Read before the attempts; an unchanged number afterwards proves that no hash was computed,
  // without having to measure time.
  uint64_t runs = bcrypt_runs();
  EXPECT_EQ(login(app, "slow", "Any1password").body, "Invalid username or password");
  EXPECT_EQ(bcrypt_runs(), runs);
  EXPECT_EQ(column(app, "failed_attempts", slow), 1);

  // No password can sign in against this hash, so the session comes from the fixture. It shows
  // that the password change has the same guard as sign-in.
  std::string token = app.session_for(slow);
  EXPECT_EQ(app.err("change_password", {{"sessionToken", token}, {"oldPassword", "Any1password"},
                                        {"newPassword", "Other2password"}}),
            "Current password is incorrect.");
  EXPECT_EQ(bcrypt_runs(), runs);
}

// Tests both ends of the range and the values just outside: 04 and 14 pass, 03 and 15 do not. Text
// that is not in bcrypt form is unusable whatever it holds.
TEST(PasswordHash, UsableCostsAreFourToFourteen) {
  auto hash = [](const std::string& cost) { return "$2b$" + cost + "$" + std::string(53, 'A'); };
  for (const char* cost : {"04", "12", "14"}) EXPECT_TRUE(is_usable_password_hash(hash(cost))) << cost;
  for (const char* cost : {"03", "15", "31", "99"}) EXPECT_FALSE(is_usable_password_hash(hash(cost))) << cost;
  EXPECT_FALSE(is_usable_password_hash("abJnggxhB/yWI"));
  EXPECT_FALSE(is_usable_password_hash(""));
}

// Walks one account through the whole cycle: five failures lock it for 900 seconds, attempts
// during the lock change nothing, a failure after it locks again at once, and a success clears
// everything.
TEST(Login, LockoutSequence) {
  TestApp app;
  ManualClock clock(at_seconds(kT0));
  std::string bob = app.add_user("bob", "staff");
  set_password(app, bob, "Right1pass");

  for (int64_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(login(app, "bob", "wrong").body, "Invalid username or password") << "attempt " << i;
    EXPECT_EQ(column(app, "failed_attempts", bob), i);
    // The first four failures store no lock; the fifth, at kT0, stores its end as kT0 + 900.
    EXPECT_EQ(column(app, "lockout_until", bob), i < 5 ? 0 : kT0 + 900);
  }

  // While locked, even the right password is refused and nothing changes.
  struct Locked {
    int64_t at;  // seconds after the fifth failure
    const char* pw;
    const char* minutes;
  } locked[] = {{0, "Right1pass", "15"}, {839, "wrong", "2"}, {840, "Right1pass", "1"}, {899, "wrong", "1"}};
  // The minutes left are rounded up: at 839 seconds, 61 remain and give 2; at 840, 60 remain and
  // give 1; at 899, the last second still gives 1, never 0.
  for (const Locked& c : locked) {
    clock.set(at_seconds(kT0 + c.at));
    EXPECT_EQ(login(app, "bob", c.pw).body, std::string("Account locked due to too many failed attempts. Try again in ") +
                                                c.minutes + " minute(s).")
        << c.at << " s";
    // Wrong passwords during the lock are not counted either, so retrying cannot extend it.
    EXPECT_EQ(column(app, "failed_attempts", bob), 5);
  }
  EXPECT_EQ(app.rt.state.sessions->size(), 0u);

  // The lock ran out but the counter did not: one more failure relocks.
  clock.set(at_seconds(kT0 + 900));
  // The end is exclusive: at exactly kT0 + 900 the password is checked again, which the ordinary
  // wrong-password answer shows.
  EXPECT_EQ(login(app, "bob", "wrong").body, "Invalid username or password");
  EXPECT_EQ(column(app, "failed_attempts", bob), 6);
  // The new lock runs from this failure, not from the first one: kT0 + 900 + 900.
  EXPECT_EQ(column(app, "lockout_until", bob), kT0 + 1800);

  // A right password a second after that lock ends signs in and clears both.
  clock.set(at_seconds(kT0 + 1801));
  Answer a = login(app, "bob", "Right1pass");
  EXPECT_TRUE(a.ok) << a.body;
  // A fixture user's password is not a temporary one, so the flag is false here, unlike for the
  // initial administrator.
  EXPECT_EQ(json::parse(a.body)["must_change_password"], false);
  EXPECT_EQ(column(app, "failed_attempts", bob), 0);
  EXPECT_EQ(column(app, "lockout_until", bob), 0);
}

// A lock lasts 15 minutes: one stored as ending later (a clock that ran
// ahead, an imported file) ends 15 minutes after it is first met.
TEST(Login, ALockoutEndingFurtherAheadEndsInFifteenMinutes) {
  TestApp app;
  ManualClock clock(at_seconds(kT0));
  std::string bob = app.add_user("bob", "staff");
  set_password(app, bob, "Right1pass");
  {
    auto l = app.lock();
    // The largest 64-bit value, so arithmetic that adds to the stored end would overflow.
    l->run("UPDATE users SET failed_attempts = 5, lockout_until = 9223372036854775807 WHERE id = ?1", {bob});
  }
  EXPECT_EQ(login(app, "bob", "Right1pass").body,
            "Account locked due to too many failed attempts. Try again in 15 minute(s).");
  // The shortened end is saved in the row. If it were only worked out for the answer, each new
  // attempt would start another fifteen minutes.
  EXPECT_EQ(column(app, "lockout_until", bob), kT0 + 900);
  // After 600 of the 900 seconds, 300 remain, giving 5 minutes: the saved end did not move with
  // this later attempt.
  clock.set(at_seconds(kT0 + 600));
  EXPECT_EQ(login(app, "bob", "Right1pass").body,
            "Account locked due to too many failed attempts. Try again in 5 minute(s).");
  clock.set(at_seconds(kT0 + 901));
  EXPECT_TRUE(login(app, "bob", "Right1pass").ok);
}

// On a spoke a right password is not enough. Administrators are refused before the hub is asked,
// and other roles need a probe that succeeds. A missing prober counts as offline, a version
// conflict names the hub's version, and a hub that cannot prove itself has its message passed on.
TEST(Login, SpokeRules) {
  struct Case {
    const char* user;
    std::optional<HubProbeResult> probe;  // none: no prober wired
    const char* answer;                   // nullptr: signed in
  } cases[] = {
      {"admin", HubProbeResult::ok(),
       "Admin accounts cannot log in from a Spoke device. Please log in directly on the Hub."},
      {"vet", HubProbeResult::fail("offline"),
       "Cannot log in because the Hub is currently offline. Please ensure the Hub is running and accessible."},
      {"vet", std::nullopt,
       "Cannot log in because the Hub is currently offline. Please ensure the Hub is running and accessible."},
      {"vet", HubProbeResult::fail(ErrorKind::Conflict, "0.2.0"),
       "Cannot log in. The Hub is running version 0.2.0 which is incompatible. Please update."},
      {"vet", HubProbeResult::fail(kHubNotProven, "The hub at 10.0.0.9:7999 answers but cannot prove it holds "
                                                  "this clinic's token: is it the clinic's hub, of this release?"),
       "Cannot log in. The hub at 10.0.0.9:7999 answers but cannot prove it holds this clinic's token: is it the "
       "clinic's hub, of this release?"},
      {"vet", HubProbeResult::ok(), nullptr},
  };
  for (const Case& c : cases) {
    // A fresh app for each case, so counters, sessions and audit rows never carry over from the
    // one before.
    TestApp app;
    std::string vet = app.add_user("vet", "vet");
    std::string id = std::string(c.user) == "admin" ? "U-000001" : vet;
    set_password(app, id, "Right1pass");
    {
      auto l = app.lock();
      // Starts at 2, so a refusal that cleared or raised the counter and a success that failed to
      // clear it would all show.
      l.db().run("UPDATE users SET failed_attempts = 2 WHERE id = ?1", {id});
      l.db().run("UPDATE network_config SET mode = 'spoke', hub_ip = '10.0.0.9', hub_port = 7999 WHERE id = 1");
    }
    // Counts calls to the prober, which also checks that it is given the address stored in the
    // database.
    int probes = 0;
    if (c.probe) {
      HubProbeResult r = *c.probe;
      app.dispatcher->context().probe_hub = [&probes, r](const NetworkConfig& cfg) {
        ++probes;
        EXPECT_EQ(cfg.hub_ip, "10.0.0.9");
        EXPECT_EQ(cfg.hub_port, 7999);
        return r;
      };
    }
    Answer a = login(app, c.user, "Right1pass");
    if (c.answer) {
      EXPECT_EQ(a.body, c.answer);
      EXPECT_EQ(column(app, "failed_attempts", id), 2) << "a refused sign-in keeps the counters";
      EXPECT_EQ(app.rt.state.sessions->size(), 0u);
      EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs"), 0);
    } else {
      EXPECT_TRUE(a.ok) << a.body;
      EXPECT_EQ(column(app, "failed_attempts", id), 0);
      EXPECT_EQ(app.rt.state.sessions->size(), 1u);
    }
    // One probe for each vet with a prober, even when it fails, so there is no retry; none for the
    // administrator or where no prober is wired.
    EXPECT_EQ(probes, c.probe && std::string(c.user) != "admin" ? 1 : 0) << c.user;
    // Neither outcome of a sign-in is queued for the hub.
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM pending_changes"), 0);
  }
}

// A probe can wait on the network, and holding a lock through it would stall every other command.
// If the rule is broken, this test hangs instead of failing with a message.
TEST(Login, HubIsProbedWithNoLockHeld) {
  TestApp app;
  std::string vet = app.add_user("vet", "vet");
  set_password(app, vet, "Right1pass");
  app.set_mode("spoke");
  app.dispatcher->context().probe_hub = [&app](const NetworkConfig&) {
    // Another thread takes both locks; this would never return if the
    // command held either of them here.
    std::thread t([&app] {
      // Takes the database lock, then calls into the session store, which has a lock of its own. A
      // separate thread is needed because it has to wait for a lock the command's thread holds.
      auto l = app.lock();
      app.rt.state.sessions->size();
    });
    // Waits for the other thread inside the probe, so the command cannot go on and release a lock
    // first.
    t.join();
    return HubProbeResult::ok();
  };
  EXPECT_TRUE(login(app, "vet", "Right1pass").ok);
}

// Checks whether a stored login may continue, from the role and mode alone. Only the exact mode
// "spoke" restricts: there administrators are refused even with a reachable hub, and others need a
// good probe. Any other mode, even "Spoke", or an unreadable configuration allows the login.
TEST(VerifySessionAllowed, Cases) {
  struct Case {
    const char* mode;  // nullptr: configuration unreadable
    const char* role;
    std::optional<HubProbeResult> probe;
    bool allowed;
  } cases[] = {
      {"standalone", "", std::nullopt, true},
      {"standalone", "admin", std::nullopt, true},
      {"hub", "staff", std::nullopt, true},
      {nullptr, "admin", std::nullopt, true},
      {"spoke", "admin", HubProbeResult::ok(), false},
      {"spoke", "staff", HubProbeResult::ok(), true},
      {"spoke", "vet", HubProbeResult::fail("offline"), false},
      {"spoke", "vet", HubProbeResult::fail(ErrorKind::Conflict, "9.9.9"), false},
      {"spoke", "vet", std::nullopt, false},
      {"Spoke", "admin", std::nullopt, true},
  };
  for (const Case& c : cases) {
    TestApp app;
    if (c.mode) {
      app.set_mode(c.mode);
    } else {
      auto l = app.lock();
      l.db().exec("DELETE FROM network_config");
    }
    // Without a probe in the case, the context keeps what TestApp set up, which stands for no
    // prober being wired.
    if (c.probe) set_probe(app, *c.probe);
    EXPECT_EQ(app.ok("verify_session_allowed", {{"role", c.role}}), c.allowed)
        << (c.mode ? c.mode : "unreadable") << " " << c.role;
  }
}

// Expiry alone does not remove a session from the store: the old one is still found, removed and
// recorded after its time. An unknown token gets the same null answer but leaves no audit row,
// since no user can be named.
TEST(Logout, RemovesTheSessionAndRecordsIt) {
  TestApp app;
  ManualClock clock(at_seconds(kT0));
  std::string live = app.admin_token();
  std::string old = app.admin_token();
  // Sessions last 28800 seconds, or eight hours; one second more puts both past their end.
  clock.advance(28801s);  // both expired: signing out of an expired session is still recorded

  EXPECT_EQ(app.ok("logout_user", {{"sessionToken", "not-a-token"}}), nullptr);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs"), 0);

  EXPECT_EQ(app.ok("logout_user", {{"sessionToken", old}}), nullptr);
  // Two sessions were stored and just the one signed out was removed; live stays, though expired.
  EXPECT_EQ(app.rt.state.sessions->size(), 1u);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs WHERE action = 'logout_user' AND user_id = 'U-000001' AND "
                       "target_id = 'U-000001' AND details = 'User logged out'"),
            1);

  // Turning the clock back makes live valid again, because expiry is judged against the current
  // time at each use. It is needed for the last check.
  clock.set(at_seconds(kT0));
  std::string t = app.admin_token();
  EXPECT_EQ(app.ok("logout_user", {{"sessionToken", t}}), nullptr);
  EXPECT_EQ(app.err("get_audit_logs_count", {{"sessionToken", t}}), "Invalid or expired session");
  // One row for old and one for t; the unknown token added none.
  EXPECT_EQ(app.ok("get_audit_logs_count", {{"sessionToken", live}}), 2);
}

// The new password's rules run before the old password is checked, in the order length, digit,
// upper-case. Every row passes a wrong old password, so reaching "incorrect" shows that the new
// one met all the rules.
TEST(ChangePassword, RuleTexts) {
  TestApp app;
  set_password(app, "U-000001", "Right1pass");
  std::string token = app.admin_token();
  const std::string incorrect = "Current password is incorrect.";  // the rules passed
  // Length is counted in characters: four two-byte letters and three ASCII ones are 7 characters,
  // one too few. Digits must be ASCII, while an upper-case letter may come from any script, as
  // with Ä and Ω.
  struct Case {
    const char* pw;
    std::string answer;
  } cases[] = {
      {"Short1A", "New password must be at least 8 characters long."},
      {"ÄÄÄ1", "New password must be at least 8 characters long."},
      {"ÄÄÄÄ1ab", "New password must be at least 8 characters long."},  // 7 characters in 11 bytes
      {"abcdefgh", "New password must contain at least one digit."},
      {"ABCDEFGH", "New password must contain at least one digit."},  // digit before upper-case
      {"１２３Abcde", "New password must contain at least one digit."},  // fullwidth digits are not ASCII
      {"abcdefg1", "New password must contain at least one uppercase letter."},
      {"ééééééé1", "New password must contain at least one uppercase letter."},
      {"ÄÄÄÄ1abc", incorrect},  // Ä is upper-case
      {"abcdefg1Ω", incorrect},
      {"Abcdefg1", incorrect},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app.err("change_password", {{"sessionToken", token}, {"oldPassword", "wrong"}, {"newPassword", c.pw}}),
              c.answer)
        << c.pw;
  }
  // Needs the right old password, since a wrong one would be refused with its own text first.
  EXPECT_EQ(app.err("change_password",
                    {{"sessionToken", token}, {"oldPassword", "Right1pass"}, {"newPassword", "Right1pass"}}),
            "New password must differ from the current password.");
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs"), 0);
}

// Checks the full effect of a successful change: a new hash, the temporary mark lifted, the
// counters cleared and one audit row, with the session kept.
TEST(ChangePassword, StoresTheNewHash) {
  TestApp app;
  std::string vet = app.add_user("vet", "vet");
  set_password(app, vet, "Right1pass");
  {
    auto l = app.lock();
    // Sets values that the change has to alter, so the checks below cannot pass on a row left
    // untouched.
    l.db().run("UPDATE users SET failed_attempts = 3, password_changed = 0 WHERE id = ?1", {vet});
  }
  std::string token = app.session_for(vet);
  EXPECT_EQ(app.ok("change_password", {{"sessionToken", token}, {"oldPassword", "Right1pass"}, {"newPassword", "Next2pass"}}),
            nullptr);
  {
    auto l = app.lock();
    Stmt st(l.db(), "SELECT hashed_pw, password_changed, failed_attempts, lockout_until FROM users WHERE id = ?1");
    st.bind(1, vet);
    ASSERT_TRUE(st.step());
    // Cost 12 shows that the command made this hash itself; the planted ones have cost 4.
    EXPECT_TRUE(st.text(0).starts_with("$2b$12$"));
    EXPECT_TRUE(verify_password("Next2pass", st.text(0)));
    EXPECT_EQ(st.int64(1), 1);
    EXPECT_EQ(st.int64(2), 0);
    EXPECT_EQ(st.int64(3), 0);
  }
  // The user acts on their own account, so the same id stands in both columns.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs WHERE action = 'change_password' AND user_id = target_id AND "
                       "details = 'User changed their password'"),
            1);
  // The app was not put in spoke mode, so nothing waits to be sent to a hub.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM pending_changes"), 0);
  // The session used for the change stays valid, and the new password is the current one.
  EXPECT_EQ(app.err("change_password", {{"sessionToken", token}, {"oldPassword", "Next2pass"}, {"newPassword", "Next2pass"}}),
            "New password must differ from the current password.");
}

TEST(ChangePassword, SpokeQueuesOnlyAGoodChange) {
  TestApp app;
  std::string vet = app.add_user("vet", "vet");
  set_password(app, vet, "Right1pass");
  app.set_mode("spoke");
  std::string token = app.session_for(vet);

  // Refused here: nothing is queued for the hub either.
  EXPECT_EQ(app.err("change_password", {{"sessionToken", token}, {"oldPassword", "wrong"}, {"newPassword", "Next2pass"}}),
            "Current password is incorrect.");
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM pending_changes"), 0);

  // The double quote in the new password tests the escaping: put into the payload unescaped, it
  // would break the JSON.
  app.ok("change_password", {{"sessionToken", token}, {"oldPassword", "Right1pass"}, {"newPassword", "Next2\"pass"}});
  auto l = app.lock();
  Stmt st(l.db(), "SELECT endpoint, method, payload, synced FROM pending_changes");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "/auth/change_password");
  EXPECT_EQ(st.text(1), "POST");
  // The whole payload is compared as text, so the alphabetical key order and the escaped quote
  // both count.
  EXPECT_EQ(st.text(2), R"({"new_password":"Next2\"pass","old_password":"Right1pass","user_id":")" + vet + "\"}");
  EXPECT_EQ(st.int64(3), 0);
  // Exactly one change is queued; the refused attempt before it added none.
  EXPECT_FALSE(st.step());
}

// The queue entry and the local change must stand or fall together. If the new hash stayed without
// its queued change, the spoke and the hub would hold different passwords for the same user.
TEST(ChangePassword, FailedQueueingWritesNothing) {
  TestApp app;
  std::string vet = app.add_user("vet", "vet");
  set_password(app, vet, "Right1pass");
  app.set_mode("spoke");
  // Comes after the set-up; from here any insert into pending_changes aborts with the text
  // expected below.
  break_queue(app);
  EXPECT_EQ(app.err("change_password",
                    {{"sessionToken", app.session_for(vet)}, {"oldPassword", "Right1pass"}, {"newPassword", "Next2pass"}}),
            "Failed to queue pending change: queue unwritable");
  // cheap_bcrypt uses a fixed salt, so hashing the old password again gives the same string and
  // the stored hash can be compared in SQL.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE hashed_pw = '" + cheap_bcrypt("Right1pass") + "'"), 1);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs"), 0);
}

}  // namespace
}  // namespace kestrova::test
