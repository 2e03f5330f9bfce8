// The hub monitor: a thread of its own that, while the stored mode is
// "spoke", probes the hub every period, tells the page when the link comes
// and goes or the hub runs another version, and while the hub answers
// replays the pending changes and then pulls the hub's snapshot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/app_handle.h"
#include "core/http_client.h"
#include "core/sessions.h"
#include "core/shared_db.h"
#include "link/result.h"
#include "spoke/console.h"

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

  // Starts run_hub_monitor on its own thread.
  void start();

  // The thread's body: wait one period, run a pass, for as long as the
  // monitor lives. Each period counts from the end of the previous pass.
  void run_hub_monitor();

  // One pass; tests drive passes directly.
  void pass();
  bool online() const { return online_; }

 private:
  // The oldest unsent change while the replay keeps stopping at it.
  struct StuckChange {
    int64_t id = 0;
    std::string what;
    int64_t since = 0;  // the first pass it stopped at, Unix seconds
    std::string answer;
  };
  // Tells the page (change-stuck) which change the hub is failing, what it
  // answers and since when, on every pass it stops the replay, and once
  // when it has gone through.
  void report_replay(const Result<int64_t>& replay);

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
  std::optional<StuckChange> stuck_;
  // Users whose own password change the replay may have delivered since the
  // last pull that went in: that pull's new hash for them is their own.
  std::set<std::string> own_password_changes_;
  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace kestrova
