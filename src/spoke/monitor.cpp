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
  stopping_ = true;  // a request in flight is abandoned
  loop_.reset();
}

void HubMonitor::start() {
  loop_ = std::make_unique<LoopThread>("Hub monitor pass failed", period_, [this] {
    pass();
    return period_;
  }, print_);
}

void HubMonitor::pass() {
  std::lock_guard<std::mutex> one_at_a_time(pass_m_);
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
  enum { Online, Offline, NotProven, VersionMismatch } seen = Offline;
  if (probe)
    seen = Online;
  else if (probe.kind == ErrorKind::Conflict)
    seen = VersionMismatch;
  else if (probe.kind == kHubNotProven)
    seen = NotProven;
  if (seen != NotProven) unproven_.reset();
  switch (seen) {
    case Online: {
      bool coming_online = !online_;
      if (coming_online) {
        print_("Hub came online! Replaying queued changes...");
        events_->emit(kHubConnected, nullptr);
      }
      sync(config, coming_online);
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
    case NotProven:  // the text names the hub and says what is wrong with it
      if (!unproven_) {
        print_(probe.error);
        unproven_ = Trouble{unix_seconds().value_or(0), probe.error, true};
      }
      if (online_) events_->emit(kHubDisconnected, nullptr);
      online_ = false;
      break;
    case VersionMismatch:  // the text is the hub's version
      hub_of_other_release(probe.error);
      break;
  }
  tell_page();
}

Status HubMonitor::sync_now() {
  std::lock_guard<std::mutex> one_at_a_time(pass_m_);
  NetworkConfig config;
  try {
    auto lock = db_->lock();
    config = load_network_config(lock.db());
  } catch (const CmdError& e) {
    return Status::fail(e.what());
  }
  // The pass's own version check: a hub of another release is sent no
  // change and gives no data, however the sync was asked for.
  if (auto other = other_hub_version(client_, config)) {
    hub_of_other_release(*other);
    return Status::fail(ErrorKind::Conflict, hub_version_text(*other));
  }
  if (stopping_) return Status::fail("The hub monitor is stopping.");
  Status pulled = sync(config, false);
  tell_page();
  return pulled;
}

void HubMonitor::hub_of_other_release(const std::string& version) {
  events_->emit(version_event(version), version);
  online_ = false;
}

Status HubMonitor::sync(const NetworkConfig& config, bool coming_online) {
  std::optional<int64_t> first = read_or_none(*db_, [](Db& db) { return first_unsent_change(db); });
  Result<int64_t> replay = replay_pending_changes(events_.get(), *db_, replay_client_, print_);
  // Rows are marked in order: a replay that stopped did so at the oldest
  // row still unsent.
  std::optional<int64_t> stopped_at;
  if (!replay)
    if (auto row = read_or_none(*db_, [](Db& db) { return first_unsent_change(db); })) stopped_at = *row;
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
  if (stopping_) return Status::fail("The hub monitor is stopping.");
  // Whether or not the replay got through, the hub's data is the truth.
  Status pulled =
      pull_from_hub(events_.get(), *db_, pull_client_, print_, sessions_.get(), own_password_changes_);
  if (pulled) {
    own_password_changes_.clear();
    pull_failing_.reset();
  } else {
    print_("Failed to pull data from hub: " + pulled.error);
    bool unproven = pulled.kind == kHubNotProven;
    if (!pull_failing_) pull_failing_ = Trouble{unix_seconds().value_or(0), "", false};
    pull_failing_->text = unproven ? unproven_hub_text(config) : "The hub's data cannot be pulled: " + pulled.error;
    pull_failing_->unproven = unproven;
  }
  report_replay(replay, stopped_at);
  return pulled;
}

void HubMonitor::report_replay(const Result<int64_t>& replay, std::optional<int64_t> stopped_at) {
  static const std::string kStopped = "Replay stopped due to network error: ";
  if (replay) {
    stuck_.reset();
    return;
  }
  // Only a stop is the hub's answer to the change; anything else is a
  // failure of this desk's own, said on the console.
  if (!replay.error.starts_with(kStopped) || !stopped_at) return;
  auto row = read_or_none(*db_, [&](Db& db) {
    std::optional<StuckChange> change;
    // A new record's payload names it (an upload's, tens of megabytes, is
    // not read: its route names it).
    Stmt st(db, "SELECT id, method, endpoint, CASE WHEN length(payload) <= 65536 THEN CAST(payload AS TEXT) "
                "ELSE '' END FROM pending_changes WHERE id = ?1 AND synced = 0");
    st.bind(1, *stopped_at);
    if (st.step())
      change = StuckChange{st.int64(0), describe_change(db, st.text(1), st.text(2), st.text(3)),
                           unix_seconds().value_or(0), ""};
    return change;
  });
  if (!row) return;  // told on the next pass
  if (!*row) {       // the pull found the hub had taken it: its answer was lost, not refused
    stuck_.reset();
    return;
  }
  if (!stuck_ || stuck_->id != (*row)->id) stuck_ = std::move(*row);
  stuck_->answer = replay.error.substr(kStopped.size());
}

void HubMonitor::tell_page() {
  nlohmann::ordered_json told;
  if (const Trouble* t = unproven_ ? &*unproven_ : pull_failing_ ? &*pull_failing_ : nullptr) {
    told["cause"] = t->text;
    told["since"] = t->since;
    told["unproven"] = t->unproven;
  } else if (stuck_) {
    told["what"] = stuck_->what;
    told["since"] = stuck_->since;
    told["answer"] = stuck_->answer;
  } else {
    if (told_) events_->emit(kChangeStuck, nullptr);
    told_ = false;
    return;
  }
  events_->emit(kChangeStuck, told);
  told_ = true;
}

}  // namespace kestrova
