// The hub monitor: a thread of its own that, while the stored mode is
// "spoke", probes the hub every period, tells the page when the link comes
// and goes or the hub runs another version, and while the hub answers
// replays the pending changes and then pulls the hub's snapshot. The page's
// forced sync runs the same steps through it (sync_now), never beside a
// pass: one pass at a time, with one state.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/app_handle.h"
#include "core/console.h"
#include "core/http_client.h"
#include "core/loop_thread.h"
#include "core/network_config.h"
#include "core/sessions.h"
#include "core/shared_db.h"
#include "link/result.h"

namespace kestrova {

// Each request of the probe and the replay.
inline constexpr std::chrono::seconds kMonitorRequestTimeout{10};

// KESTROVA_HUB_MONITOR_MS, else 10 seconds. Throws SettingError naming the
// setting and its range (core/env_settings.h).
std::chrono::milliseconds hub_monitor_period();

class HubMonitor {
 public:
  // `sessions` (may be null): the spoke's sign-ins, which each pull ends for
  // accounts the hub has changed.
  HubMonitor(SharedDbPtr db, std::shared_ptr<EventSink> events, std::chrono::milliseconds period,
             ConsoleLine print = print_console_line, SessionMapPtr sessions = nullptr);
  // Stops the thread: an idle wait ends at once, a request in flight is
  // abandoned.
  ~HubMonitor();
  HubMonitor(const HubMonitor&) = delete;
  HubMonitor& operator=(const HubMonitor&) = delete;

  // Starts the passes on a thread of their own (core/loop_thread.h): wait
  // one period, run a pass, for as long as the monitor lives. Each period
  // counts from the end of the previous pass.
  void start();

  // One pass; tests drive passes directly.
  void pass();
  // A sync now, for the page: waits for a pass in flight, then checks the
  // hub's release as a pass does (another release: nothing is sent or
  // pulled, and the answer says so), then replays and pulls as a pass does
  // (no ping), with the same state and the same reports; answers the
  // pull's outcome.
  Status sync_now();
  bool online() const { return online_; }

 private:
  // The oldest unsent change while the replay keeps stopping at it.
  struct StuckChange {
    int64_t id = 0;
    std::string what;
    int64_t since = 0;  // the first pass it stopped at, Unix seconds
    std::string answer;
  };
  // A failure of the link's own that the page must see: the pull failing,
  // or a peer at the hub's address that is not the clinic's hub.
  struct Trouble {
    int64_t since = 0;  // the first pass it was seen on, Unix seconds
    std::string text;   // what the page shows, with the time beside it
    bool unproven = false;
  };

  // The replay, then the pull, and what either leaves for the page; under
  // pass_m_. Answers the pull's outcome.
  Status sync(const NetworkConfig& config, bool coming_online);
  // A pass, or a forced sync, found the hub running `version`, not ours:
  // tells the page as every such pass does; the next pass that finds the
  // hub online counts as its coming online.
  void hub_of_other_release(const std::string& version);
  // The stuck change, after the pull: `stopped_at` is the row the replay
  // stopped at (none when it went through), still unsent unless the pull
  // found the hub had taken it.
  void report_replay(const Result<int64_t>& replay, std::optional<int64_t> stopped_at);
  // Tells the page (change-stuck) the link's most pressing trouble on every
  // pass there is one (a peer that is not the hub, then a failing pull,
  // then a stuck change), and null once when none is left.
  void tell_page();

  SharedDbPtr db_;
  std::shared_ptr<EventSink> events_;
  std::chrono::milliseconds period_;
  ConsoleLine print_;
  std::atomic<bool> stopping_{false};
  SessionMapPtr sessions_;
  HttpClient client_;       // the probe
  HttpClient replay_client_;  // the replay: bounded to connecting, then by its pace
  HttpClient pull_client_;  // the pull: bounded to the first byte, then by its pace
  bool online_ = false;     // the hub answered on the last pass that probed it
  std::mutex pass_m_;       // held by a pass, the monitor's or a forced one
  std::optional<StuckChange> stuck_;
  std::optional<Trouble> pull_failing_, unproven_;
  bool told_ = false;  // the page last heard of a trouble, not null
  // Users whose own password change the replay may have delivered since the
  // last pull that went in: that pull's new hash for them is their own.
  std::set<std::string> own_password_changes_;
  std::unique_ptr<LoopThread> loop_;
};

}  // namespace kestrova
