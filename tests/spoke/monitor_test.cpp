#include "spoke/monitor.h"
#include "spoke/pull.h"

#include <thread>

#include "core/env_settings.h"
#include "spoke/spoke_fixture.h"

namespace kestrova {
namespace {

using nlohmann::ordered_json;
using Lines = std::vector<std::string>;

std::string empty_snapshot() {
  ordered_json s = ordered_json::object();
  for (const auto& t : test::kSharedTables) s[t] = ordered_json::array();
  return s.dump();
}

class MonitorTest : public test::SpokeTest {
 protected:
  void SetUp() override {
    SpokeTest::SetUp();
    if (IsSkipped()) return;
    events = std::make_shared<EventBus>();
    events->subscribe([this](const std::string& n, const ordered_json& p) { heard.event(n, p); });
    monitor = std::make_unique<HubMonitor>(app.rt.state.db, events, std::chrono::hours(1), print);
    hub->set_control({{"pull_plain", empty_snapshot()}});
  }

  // Vic (U-9) is signed in here as T-9 and has changed her own password on
  // this desk; the change waits to be sent.
  void sign_in_vic_with_a_password_change_queued(std::chrono::system_clock::time_point now) {
    {
      auto l = app.lock();
      l.db().exec("INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) "
                  "VALUES ('U-9', 'vic', '$2b$12$desk', 'vet', 1, 1)");
    }
    app.rt.state.sessions->insert("T-9", Session{"U-9", now, false});
    queue("/auth/change_password", "POST", R"({"new_password":"New1pass","old_password":"Old1pass","user_id":"U-9"})");
  }

  std::shared_ptr<EventBus> events;
  std::unique_ptr<HubMonitor> monitor;
};

TEST_F(MonitorTest, IdleUnlessTheModeIsExactlySpoke) {
  for (const char* mode : {"standalone", "hub", "Spoke"}) {
    point_at(hub->port(), mode);
    monitor->pass();
  }
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_TRUE(heard.take_events().empty());
  EXPECT_TRUE(heard.take_lines().empty());
}

TEST_F(MonitorTest, FirstOnlinePassReplaysThenPulls) {
  queue("/owners", "POST", "{}");
  queue("/pets", "POST", "{}");
  queue("/queue", "POST", "{}");
  monitor->pass();
  EXPECT_TRUE(monitor->online());
  EXPECT_EQ(heard.take_lines(), (Lines{"Hub came online! Replaying queued changes...",
                                       "Replayed 3 changes successfully.", "Successfully pulled data from Hub."}));
  EXPECT_EQ(heard.take_events(), (Lines{"hub-connected", "sync-complete", "sync-complete"}));
  auto sent = hub->changes_and_pulls();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3]["path"], "/sync/pull");
}

// Later online passes print only a failing pull; the page sees it beside
// the badge on every pass it fails (what failed, since the first), and
// hears once when a pull goes in again.
TEST_F(MonitorTest, LaterOnlinePassesStillPullAndAFailingPullIsShown) {
  monitor->pass();
  heard.take_lines();
  heard.take_events();

  hub->set_control({{"pull_status", 500}, {"write_statuses", {500, 500}}});
  std::optional<int64_t> since;
  for (int i = 0; i < 2; ++i) {
    monitor->pass();
    EXPECT_EQ(heard.take_lines(),
              Lines{"Failed to pull data from hub: Hub returned error: 500 Internal Server Error"});
    auto events = heard.take_events();
    ASSERT_EQ(events.size(), 1u);
    auto told = ordered_json::parse(events[0].substr(std::string("change-stuck ").size()));
    EXPECT_EQ(told["cause"], "The hub's data cannot be pulled: Hub returned error: 500 Internal Server Error");
    EXPECT_EQ(told["unproven"], false);
    if (!since) since = told["since"].get<int64_t>();
    EXPECT_EQ(told["since"], *since);
  }
  hub->set_control({{"pull_plain", empty_snapshot()}});
  monitor->pass();
  EXPECT_EQ(heard.take_events(), (Lines{"sync-complete", "change-stuck"}));
}

TEST_F(MonitorTest, ReplayFailureIsReportedOnTheTransitionPass) {
  queue("/owners", "POST", "{}");
  hub->set_control({{"pull_plain", empty_snapshot()}, {"write_statuses", {401}}});
  monitor->pass();
  EXPECT_EQ(heard.take_lines(),
            (Lines{"Hub came online! Replaying queued changes...",
                   "Failed to replay changes: Replay stopped due to network error: Hub refused the request: 401 Unauthorized",
                   "Successfully pulled data from Hub."}));
}

// A change the hub fails on every pass: the desk still pulls on each one,
// and the page hears which change is stuck, since when and the hub's
// answer, until it goes through.
TEST_F(MonitorTest, AChangeTheHubKeepsFailingIsToldAndHoldsNoPullBack) {
  monitor->pass();
  heard.take_lines();
  heard.take_events();
  queue("/owners/KD-1", "PATCH", R"({"name":"Ann","phone":null,"user_id":"U-000001"})");
  queue("/owners", "POST", "{}");
  hub->set_control({{"pull_plain", empty_snapshot()}, {"write_statuses", {500, 503, 500}}});
  std::optional<int64_t> since;
  for (const char* answer : {"500 Internal Server Error", "503 Service Unavailable", "500 Internal Server Error"}) {
    SCOPED_TRACE(answer);
    monitor->pass();
    EXPECT_EQ(heard.take_lines(), Lines{"Successfully pulled data from Hub."});
    auto events = heard.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "sync-complete");
    ASSERT_EQ(events[1].rfind("change-stuck ", 0), 0u) << events[1];
    auto told = ordered_json::parse(events[1].substr(13));
    EXPECT_EQ(told["what"], "change to owner KD-1");
    EXPECT_EQ(told["answer"], std::string("Server returned temporary error: ") + answer);
    if (!since) since = told["since"].get<int64_t>();
    EXPECT_EQ(told["since"], *since);  // the first pass it failed on
  }
  EXPECT_EQ(synced(), (std::vector<int64_t>{0, 0}));

  monitor->pass();  // the hub takes it now
  EXPECT_EQ(heard.take_events(), (Lines{"sync-complete", "sync-complete", "change-stuck"}));
  monitor->pass();
  EXPECT_EQ(heard.take_events(), Lines{"sync-complete"});
}

// A user's own password change, sent on a pass: that pass's pull brings the
// hub's hash of it and the user stays signed in; a reset on the hub at a
// later pull ends the sign-in.
TEST_F(MonitorTest, OwnPasswordChangeKeepsTheSignInAndAResetEndsIt) {
  auto sessions = app.rt.state.sessions;
  auto watching = std::make_unique<HubMonitor>(app.rt.state.db, events, std::chrono::hours(1), print, sessions);
  auto now = std::chrono::system_clock::now();
  sign_in_vic_with_a_password_change_queued(now);
  auto with_vic = [](const char* hash, bool changed) {
    auto s = ordered_json::parse(empty_snapshot());
    s["users"].push_back({{"id", "U-9"}, {"username", "vic"}, {"hashed_pw", hash}, {"role", "vet"},
                          {"created_at", 1}, {"password_changed", changed}, {"failed_attempts", 0},
                          {"lockout_until", 0}});
    return s.dump();
  };
  hub->set_control({{"pull_plain", with_vic("$2b$12$hub", true)}});
  watching->pass();
  EXPECT_EQ(synced(), std::vector<int64_t>{1});
  EXPECT_TRUE(sessions->valid_session("T-9", now).has_value());
  hub->set_control({{"pull_plain", with_vic("$2b$12$reset", false)}});
  watching->pass();
  EXPECT_FALSE(sessions->valid_session("T-9", now).has_value());
}

// The page's forced sync is a pass of the monitor's own: it shares the
// pass's state (a password change the monitor delivered before its pull
// failed is still the user's own when the forced pull brings it, and the
// sign-in stays) and waits for a pass in flight (their pulls never meet).
TEST_F(MonitorTest, AForcedSyncSharesThePassesStateAndWaitsForTheOneInFlight) {
  auto sessions = app.rt.state.sessions;
  auto watching = std::make_unique<HubMonitor>(app.rt.state.db, events, std::chrono::hours(1), print, sessions);
  auto now = std::chrono::system_clock::now();
  sign_in_vic_with_a_password_change_queued(now);
  auto s = ordered_json::parse(empty_snapshot());
  s["users"].push_back({{"id", "U-9"}, {"username", "vic"}, {"hashed_pw", "$2b$12$hub"}, {"role", "vet"},
                        {"created_at", 1}, {"password_changed", true}, {"failed_attempts", 0}, {"lockout_until", 0}});
  hub->set_control({{"pull_status", 503}});
  watching->pass();  // delivered; the pull fails
  EXPECT_EQ(synced(), std::vector<int64_t>{1});

  hub->set_control({{"pull_plain", s.dump()}});
  Status forced = watching->sync_now();
  EXPECT_TRUE(forced) << forced.error;
  EXPECT_TRUE(sessions->valid_session("T-9", now).has_value());

  hub->set_control({{"pull_plain", s.dump()}, {"pull_delay", 1}});
  std::thread in_flight([&] { watching->pass(); });
  auto pulls = [&] {
    std::vector<double> at;
    for (const auto& r : hub->requests())
      if (r["path"] == "/sync/pull") at.push_back(r["at"].get<double>());
    return at;
  };
  EXPECT_TRUE(test::until([&] { return pulls().size() >= 3; })) << "the pass's pull under way";
  forced = watching->sync_now();
  in_flight.join();
  EXPECT_TRUE(forced) << forced.error;
  auto at = pulls();
  ASSERT_EQ(at.size(), 4u);
  EXPECT_GE(at[3] - at[2], 0.9) << "the forced pull began before the pass's pull was answered";
}

// A peer that answers without the token gets no change, and is named for
// what it is: on the console once, beside the badge on every pass.
TEST_F(MonitorTest, APeerWithoutTheTokenGetsNoChange) {
  queue("/owners", "POST", "{}");
  hub->set_control({{"admit_any", true}, {"pull_plain", empty_snapshot()}});
  const std::string cause = "The hub at 127.0.0.1:" + std::to_string(hub->port()) +
                            " answers but cannot prove it holds this clinic's token: is it the clinic's hub, of this "
                            "release?";
  for (int i = 0; i < 2; ++i) {
    monitor->pass();
    EXPECT_FALSE(monitor->online());
    EXPECT_EQ(heard.take_lines(), i == 0 ? Lines{cause} : Lines{});
    auto events = heard.take_events();
    ASSERT_EQ(events.size(), 1u);
    auto told = ordered_json::parse(events[0].substr(std::string("change-stuck ").size()));
    EXPECT_EQ(told["cause"], cause);
    EXPECT_EQ(told["unproven"], true);
  }
  EXPECT_TRUE(hub->changes_and_pulls().empty());
  EXPECT_EQ(synced(), std::vector<int64_t>{0});
}

// A snapshot answer that is not bound to the pull is named the same way,
// though the ping was the hub's.
TEST_F(MonitorTest, AnUnboundSnapshotIsNamedForWhatItIs) {
  monitor->pass();
  heard.take_events();
  heard.take_lines();
  hub->set_control({{"pull_unbound", true}, {"pull_plain", empty_snapshot()}});
  monitor->pass();
  EXPECT_TRUE(monitor->online());
  EXPECT_EQ(heard.take_lines(), Lines{"Failed to pull data from hub: Failed to decrypt response: the answer is not "
                                      "the hub's answer to this pull"});
  auto events = heard.take_events();
  ASSERT_EQ(events.size(), 1u);
  auto told = ordered_json::parse(events[0].substr(std::string("change-stuck ").size()));
  EXPECT_EQ(told["cause"], "The hub at 127.0.0.1:" + std::to_string(hub->port()) +
                               " answers but cannot prove it holds this clinic's token: is it the clinic's hub, of "
                               "this release?");
  EXPECT_EQ(told["unproven"], true);
}

TEST_F(MonitorTest, GoingOfflineIsToldOnce) {
  monitor->pass();
  heard.take_lines();
  heard.take_events();
  hub->set_control({{"ping_status", 503}});
  monitor->pass();
  monitor->pass();
  EXPECT_FALSE(monitor->online());
  EXPECT_EQ(heard.take_lines(), Lines{"Hub went offline."});
  EXPECT_EQ(heard.take_events(), Lines{"hub-disconnected"});

  hub->stop();  // nothing listening now: still offline, still silent
  monitor->pass();
  EXPECT_TRUE(heard.take_events().empty());
  EXPECT_TRUE(heard.take_lines().empty());
}

TEST_F(MonitorTest, StartingWhileTheHubIsAwaySaysNothing) {
  hub->set_control({{"ping_status", 503}});
  monitor->pass();
  monitor->pass();
  EXPECT_TRUE(heard.take_events().empty());
  EXPECT_TRUE(heard.take_lines().empty());
}

// A hub of another release gets no change and gives no data, whether a
// pass or the page's forced sync meets it; the page hears the same event
// either way, and an older hub is told apart from a newer one (no
// installer of the hub's can help then, so the desk is not locked).
TEST_F(MonitorTest, AHubOfAnotherReleaseGetsNothingFromAPassOrAForcedSync) {
  struct Row {
    const char* version;
    const char* event;
    const char* answer;
  };
  const Row rows[] = {
      {"0.0.9", "hub-older \"0.0.9\"", "The hub runs an older release, 0.0.9; update the hub."},
      {"0.2.0", "version-mismatch \"0.2.0\"", "The Hub is running version 0.2.0 which is incompatible. Please update."},
  };
  queue("/owners", "POST", "{}");
  for (const Row& row : rows) {
    for (bool forced : {false, true}) {
      SCOPED_TRACE(std::string(row.version) + (forced ? " forced" : " pass"));
      hub->set_control({{"version", row.version}, {"pull_plain", empty_snapshot()}});
      if (forced) {
        Status synced_now = monitor->sync_now();
        EXPECT_FALSE(synced_now);
        EXPECT_EQ(synced_now.error, row.answer);
      } else {
        monitor->pass();
      }
      EXPECT_EQ(heard.take_events(), Lines{row.event});
      EXPECT_TRUE(heard.take_lines().empty());
      EXPECT_FALSE(monitor->online());
      EXPECT_TRUE(hub->changes_and_pulls().empty());
      EXPECT_EQ(synced(), std::vector<int64_t>{0});
    }
  }
}

TEST_F(MonitorTest, VersionMismatchOnEveryPassNeitherReplaysNorPulls) {
  queue("/owners", "POST", "{}");
  monitor->pass();  // online first
  heard.take_events();
  heard.take_lines();
  size_t before = hub->changes_and_pulls().size();
  queue("/owners", "POST", "{}");

  hub->set_control({{"version", "0.2.0"}, {"pull_plain", empty_snapshot()}});
  for (int i = 0; i < 3; ++i) monitor->pass();
  EXPECT_EQ(heard.take_events(), (Lines{"version-mismatch \"0.2.0\"", "version-mismatch \"0.2.0\"",
                                        "version-mismatch \"0.2.0\""}));
  EXPECT_TRUE(heard.take_lines().empty());
  EXPECT_EQ(hub->changes_and_pulls().size(), before);
  EXPECT_EQ(synced(), (std::vector<int64_t>{1, 0}));

  hub->set_control({{"pull_plain", empty_snapshot()}});
  monitor->pass();
  auto events = heard.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "hub-connected");
}

// A monitor runs its passes on its own thread, and stops between them
// without waiting for its period: one of an hour's, stopped, lets the test
// end (a wait would outlast the test's limit).
TEST_F(MonitorTest, ThreadRunsPassesAndStopsAtOnce) {
  auto fast = std::make_unique<HubMonitor>(app.rt.state.db, events, std::chrono::milliseconds(20), print);
  fast->start();
  EXPECT_TRUE(test::until([&] {
    std::lock_guard<std::mutex> g(heard.m);
    return !heard.events.empty();
  }));
  fast.reset();
  auto events_heard = heard.take_events();
  ASSERT_FALSE(events_heard.empty());
  EXPECT_EQ(events_heard[0], "hub-connected");
  auto slow = std::make_unique<HubMonitor>(app.rt.state.db, events, std::chrono::hours(1), print);
  slow->start();
  slow.reset();
}

TEST(HubMonitorPeriod, ReadFromTheEnvironment) {
  const std::pair<const char*, long> ok[] = {{"1", 1}, {"250", 250}, {"10000", 10000}};
  for (auto [text, ms] : ok) {
    setenv("KESTROVA_HUB_MONITOR_MS", text, 1);
    EXPECT_EQ(hub_monitor_period().count(), ms);
  }
  for (const char* bad : {"", "0", "-5", "1.5", "10s", " 10", "99999999999999999999"}) {
    setenv("KESTROVA_HUB_MONITOR_MS", bad, 1);
    EXPECT_THROW(hub_monitor_period(), SettingError) << bad;
  }
  unsetenv("KESTROVA_HUB_MONITOR_MS");
  EXPECT_EQ(hub_monitor_period().count(), 10000);
}

TEST(HubMonitorPeriod, SetUpRefusesABadPeriod) {
  test::TempDir dir;
  setenv("KESTROVA_HUB_MONITOR_MS", "often", 1);
  setenv("KESTROVA_ADMIN_PASSWORD", test::kAdminPassword, 1);
  try {
    setup_app(dir.path / "data");
    ADD_FAILURE() << "set-up accepted the period";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("KESTROVA_HUB_MONITOR_MS"), std::string::npos) << e.what();
  }
  unsetenv("KESTROVA_HUB_MONITOR_MS");
}

}  // namespace
}  // namespace kestrova
