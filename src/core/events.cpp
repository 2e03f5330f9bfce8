/*
 * Keeps handlers under rising ids and calls them in that order on the emitting thread. The one
 * mutex is held while they run and is not recursive, so a handler must not call back into the bus.
 */
#include "core/events.h"

namespace kestrova {

int EventBus::subscribe(Handler h) {
  std::lock_guard<std::mutex> g(m_);
  handlers_[next_] = std::move(h);
  return next_++;
}

int EventBus::subscribe_with_link_state(Handler h) {
  std::lock_guard<std::mutex> g(m_);
  // Replaying under the lock that also registers leaves no gap for an emit to slip through.
  if (last_link_) h(last_link_->first, last_link_->second);
  handlers_[next_] = std::move(h);
  return next_++;
}

void EventBus::unsubscribe(int id) {
  std::lock_guard<std::mutex> g(m_);
  handlers_.erase(id);
}

void EventBus::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  std::lock_guard<std::mutex> g(m_);
  if (name == kHubConnected || name == kHubDisconnected || name == kVersionMismatch || name == kHubOlder)
    last_link_ = {name, payload};
  for (auto& [id, h] : handlers_) h(name, payload);
}

std::optional<EventBus::Event> EventBus::last_link_event() {
  std::lock_guard<std::mutex> g(m_);
  return last_link_;
}

}  // namespace kestrova
