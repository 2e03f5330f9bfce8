#include "spoke/monitor.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/env_settings.h"
#include "core/errors.h"
#include "core/events.h"
#include "core/network_config.h"
#include "spoke/change_route.h"
#include "spoke/installer.h"
#include "spoke/machine_id.h"
#include "spoke/probe.h"
#include "spoke/pull.h"
#include "spoke/pull_guards.h"
#include "spoke/replay.h"

namespace kestrova {

namespace {

HttpLimits with_cancel(HttpLimits l, const std::atomic<bool>* cancel) {
  l.cancel = cancel;
  return l;
}

// A read of the desk's own tables; none when they cannot be read now (the
// next pass reads again).
template <class F>
auto read_or_none(SharedDb& db, F&& f) -> std::optional<decltype(f(std::declval<Db&>()))> {
  try {
    auto reader = db.read();
    return f(reader.db());
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::chrono::milliseconds hub_monitor_period() { return std::chrono::milliseconds(env_setting(kHubMonitorMs)); }

HubMonitor::HubMonitor(SharedDbPtr db, std::shared_ptr<EventSink> events, std::chrono::milliseconds period,
                       ConsoleLine print, SessionMapPtr sessions)
    : db_(std::move(db)),
      events_(std::move(events)),
      period_(period),
      print_(std::move(print)),
      sessions_(std::move(sessions)),
      client_(with_cancel(HttpLimits::whole_request(kMonitorRequestTimeout), &stopping_)),
      replay_client_(with_cancel(replay_limits(), &stopping_)),
      pull_client_(with_cancel(pull_limits(), &stopping_)) {}

HubMonitor::~HubMonitor() {
  {
    std::lock_guard<std::mutex> g(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HubMonitor::start() { thread_ = std::thread([this] { run_hub_monitor(); }); }

void HubMonitor::run_hub_monitor() {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(m_);
      if (cv_.wait_for(g, period_, [this] { return stopping_.load(); })) return;
    }
    // An exception escaping this thread would end the whole program; a
    // failed pass is only skipped.
    try {
      pass();
    } catch (const std::exception& e) {
      print_(std::string("Hub monitor pass failed: ") + e.what());
    }
  }
}

void HubMonitor::pass() {
  NetworkConfig config;
  std::string machine_id;
  try {
    auto lock = db_->lock();
    config = load_network_config(lock.db());
    machine_id = get_machine_id(lock.db());
  } catch (const CmdError&) {
    return;  // skipped; the next pass tries again
  }
  if (config.mode != "spoke") return;

  HubProbeResult probe = probe_hub(config, machine_id, &client_);
  if (stopping_) return;
  enum { Online, Offline, VersionMismatch } seen =
      probe ? Online : probe.kind == ErrorKind::Conflict ? VersionMismatch : Offline;
  switch (seen) {
    case Online: {
      bool coming_online = !online_;
      if (coming_online) {
        print_("Hub came online! Replaying queued changes...");
        events_->emit(kHubConnected, nullptr);
      }
      std::optional<int64_t> first = read_or_none(*db_, [](Db& db) { return first_unsent_change(db); });
      Result<int64_t> replay = replay_pending_changes(events_.get(), *db_, replay_client_, print_);
      report_replay(replay);
      // The password changes this replay may have delivered, and any
      // queued since (which the pull applies again).
      if (first) {
        if (auto sent = read_or_none(*db_, [&](Db& db) { return password_changes_from(db, *first); }))
          own_password_changes_.merge(*sent);
      }
      if (coming_online) {
        if (!replay)
          print_("Failed to replay changes: " + replay.error);
        else if (*replay > 0)
          print_("Replayed " + std::to_string(*replay) + " changes successfully.");
      }
      if (stopping_) return;
      // Whether or not the replay got through, the hub's data is the truth.
      if (auto pulled =
              pull_from_hub(events_.get(), *db_, pull_client_, print_, sessions_.get(), own_password_changes_);
          pulled)
        own_password_changes_.clear();
      else
        print_("Failed to pull data from hub: " + pulled.error);
      online_ = true;
      break;
    }
    case Offline:
      if (online_) {
        print_("Hub went offline.");
        events_->emit(kHubDisconnected, nullptr);
      }
      online_ = false;
      break;
    case VersionMismatch:  // the text is the hub's version
      events_->emit(version_event(probe.error), probe.error);
      online_ = false;
      break;
  }
}

void HubMonitor::report_replay(const Result<int64_t>& replay) {
  static const std::string kStopped = "Replay stopped due to network error: ";
  if (replay) {
    if (stuck_) events_->emit(kChangeStuck, nullptr);
    stuck_.reset();
    return;
  }
  // Only a stop is the hub's answer to the change; anything else is a
  // failure of this desk's own, said on the console.
  if (!replay.error.starts_with(kStopped)) return;
  auto oldest = read_or_none(*db_, [](Db& db) {
    std::optional<StuckChange> row;
    Stmt st(db, "SELECT id, method, endpoint FROM pending_changes WHERE synced = 0 ORDER BY id LIMIT 1");
    if (st.step())
      row = StuckChange{st.int64(0), describe_change(st.text(1), st.text(2)), unix_seconds().value_or(0), ""};
    return row;
  });
  if (!oldest || !*oldest) return;  // told on the next pass
  if (!stuck_ || stuck_->id != (*oldest)->id) stuck_ = std::move(*oldest);
  stuck_->answer = replay.error.substr(kStopped.size());
  nlohmann::ordered_json told;
  told["what"] = stuck_->what;
  told["since"] = stuck_->since;
  told["answer"] = stuck_->answer;
  events_->emit(kChangeStuck, told);
}

}  // namespace kestrova
