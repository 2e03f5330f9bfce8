#include "core/events.h"

namespace kestrova {

int EventBus::subscribe(Handler h) {
  std::lock_guard<std::mutex> g(m_);
  handlers_[next_] = std::move(h);
  return next_++;
}

void EventBus::unsubscribe(int id) {
  std::lock_guard<std::mutex> g(m_);
  handlers_.erase(id);
}

void EventBus::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  std::lock_guard<std::mutex> g(m_);
  for (auto& [id, h] : handlers_) h(name, payload);
}

}  // namespace kestrova
