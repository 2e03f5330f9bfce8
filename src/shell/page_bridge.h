// One call from the page: the permission set first, then the shell's own
// commands (dialogs, restart, updater), then the dispatcher. Both front
// ends (window and headless) hand every call to this; each has its own
// bridge, which keeps the order its calls were delivered in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.h"
#include "link/result.h"
#include "shell/updater.h"

namespace kestrova {

// A call's arguments from its request body: an empty body is no arguments,
// anything else must be a JSON object of bounded nesting (else a BadInput
// failure with the text the page receives). Both front ends read bodies
// with it, so the plugin: commands are covered too.
Result<json> read_call_args(std::string_view body);

// The body both front ends send for one answer: {"ok":<result>}, written
// around the result where it lies (a large list is not copied into a
// second buffer), or {"error":"<text>"}.
std::string page_answer_body(Answer a);
// {"error":"<text>"}, with any text that is not UTF-8 replaced.
std::string page_error_body(const std::string& text);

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

  // For a front end whose thread may wait (the headless shell): a command
  // runs on the calling thread in this page's order, and the answer is sent
  // before this returns; async commands and the plugin: ones still answer
  // later from a worker.
  void call(const std::string& name, const json& args, Reply reply);

  // The shell's own commands, answered before the dispatcher's.
  static std::vector<std::string> shell_command_names();

 private:
  struct ShellCommand {
    const char* name;
    Answer (PageBridge::*run)(const json& args);
  };
  static const std::vector<ShellCommand>& shell_commands();
  Answer shell_command(const std::string& name, const json& args);
  Answer open_dialog(const json& args);
  Answer save_dialog(const json& args);
  Answer message_dialog(const json& args);
  Answer restart_program(const json& args);
  Answer check_update(const json& args);
  Answer install_update(const json& args);
  // Runs f on the updater, or answers that there is none.
  template <class F>
  Answer with_updater(F&& f);
  void deliver(const std::string& name, const json& args, Reply reply, bool here);
  Dispatcher& d_;
  AppHandle& app_;
  CallOrder order_;
};

}  // namespace kestrova
