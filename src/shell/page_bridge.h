// One call from the page: the permission set first, then the shell's own
// commands (dialogs, restart, updater), then the dispatcher. Both front
// ends (window and headless) hand every call to this.
#pragma once

#include <functional>
#include <string>

#include "core/dispatcher.h"

namespace kestrova {

class PageBridge {
 public:
  PageBridge(Dispatcher& dispatcher, AppHandle& app) : d_(dispatcher), app_(app) {}

  // Called for plugin:process|restart; unset means restarting is refused.
  std::function<void()> restart;

  void invoke(const std::string& name, const json& args, Reply reply);

 private:
  Answer shell_command(const std::string& name, const json& args);
  Dispatcher& d_;
  AppHandle& app_;
};

}  // namespace kestrova
