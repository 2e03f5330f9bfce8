// One call from the page: the permission set first, then the shell's own
// commands (dialogs, restart, updater), then the dispatcher. Both front
// ends (window and headless) hand every call to this; each has its own
// bridge, which keeps the order its calls were delivered in.
#pragma once

#include <functional>
#include <string>

#include "core/dispatcher.h"
#include "shell/updater.h"

namespace kestrova {

class PageBridge {
 public:
  PageBridge(Dispatcher& dispatcher, AppHandle& app) : d_(dispatcher), app_(app) {}

  // Called for plugin:process|restart; unset means restarting is refused.
  std::function<void()> restart;
  // The update component; unset means updates are not available.
  Updater* updater = nullptr;

  // Returns at once: the call runs on a worker, which sends the answer
  // (the calling thread never runs a command nor waits for one).
  void invoke(const std::string& name, const json& args, Reply reply);

 private:
  Answer shell_command(const std::string& name, const json& args);
  Dispatcher& d_;
  AppHandle& app_;
  CallOrder order_;
};

}  // namespace kestrova
