// One thread-safe emitter for events to the page. Subscribers must not
// block (they queue the event for their own thread).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/app_handle.h"

namespace kestrova {

class EventBus : public EventSink {
 public:
  using Handler = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;
  int subscribe(Handler h);
  void unsubscribe(int id);
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override;

 private:
  std::mutex m_;
  int next_ = 1;
  std::map<int, Handler> handlers_;
};

}  // namespace kestrova
