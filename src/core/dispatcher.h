// Runs the page's named commands from one table: matches the whole name,
// reads the arguments in table order, runs the handler (sync commands one
// at a time, as the window's event thread would deliver them; async ones on
// a small worker pool) and sends exactly one answer.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/command.h"

namespace kestrova {

struct Answer {
  bool ok = false;
  std::string body;  // the result's JSON text when ok, else the error text
};

using Reply = std::function<void(Answer)>;

class Dispatcher {
 public:
  Dispatcher(CommandList entries, CommandContext ctx, unsigned workers = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False when no entry has this name (nothing answered: the shell answers
  // with its own unknown-command text). Otherwise `reply` runs exactly once:
  // before returning for sync commands, later for async ones.
  bool dispatch_command(const std::string& name, const json& args, Reply reply);

  bool has(const std::string& name) const { return table_.count(name) != 0; }
  CommandContext& context() { return ctx_; }

 private:
  Answer run(const CommandEntry& e, const json& args);
  void worker();

  std::unordered_map<std::string, CommandEntry> table_;
  CommandContext ctx_;
  std::mutex sync_mu_;

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestrova
