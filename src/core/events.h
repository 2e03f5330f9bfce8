// One thread-safe emitter for events to the page. Subscribers must not
// block (they queue the event for their own thread).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/app_handle.h"

namespace kestrova {

// The events of the hub link, sent by a spoke's hub monitor.
inline constexpr const char* kHubConnected = "hub-connected";
inline constexpr const char* kHubDisconnected = "hub-disconnected";
inline constexpr const char* kVersionMismatch = "version-mismatch";  // payload: the hub's version text
// In place of version-mismatch while the hub runs an older release than
// this spoke: no installer of the hub's can help, the hub must be updated.
inline constexpr const char* kHubOlder = "hub-older";  // payload: the hub's version text
inline constexpr const char* kSyncComplete = "sync-complete";
// payload: "A change by <user> was refused by the hub (<status>): <what>",
// a new record named by its words ('new pet "Rex" of "Ann Lee"')
inline constexpr const char* kChangeRefused = "change-refused";
// What keeps the desk from its hub, beside the badge, on every pass there
// is something: {"cause", "since" (Unix seconds), "unproven"} when the
// pull keeps failing or a peer at the hub's address cannot prove it holds
// the token (unproven: true), else {"what", "since", "answer"}: the oldest
// unsent change, which the hub keeps failing; null once all is well.
inline constexpr const char* kChangeStuck = "change-stuck";

class EventBus : public EventSink {
 public:
  using Handler = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;
  using Event = std::pair<std::string, nlohmann::ordered_json>;

  int subscribe(Handler h);
  // Subscribes and, in the same step, hands the new subscriber the last
  // link event (hub-connected, hub-disconnected, version-mismatch or hub-older) sent
  // so far: a page loaded after the link last changed still learns its state.
  int subscribe_with_link_state(Handler h);
  void unsubscribe(int id);
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override;

  // The last link event sent, if any.
  std::optional<Event> last_link_event();

 private:
  std::mutex m_;
  int next_ = 1;
  std::map<int, Handler> handlers_;
  std::optional<Event> last_link_;
};

}  // namespace kestrova
