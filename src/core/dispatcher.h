// Runs the page's named commands from one table: matches the whole name,
// reads the arguments in table order, runs the handler and sends exactly
// one answer. There is no global lock: sync commands keep their caller's
// order (CallOrder: reads side by side, writes alone), async ones run on
// the worker pool beside everything.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/answer_memory.h"
#include "core/call_order.h"
#include "core/command.h"
#include "core/worker_pool.h"

namespace kestrova {

struct Answer {
  bool ok = false;
  std::string body;  // the result's JSON text when ok, else the error text
};

using Reply = std::function<void(Answer)>;

class Dispatcher {
 public:
  // `workers` threads run posted and async commands; reads of one caller
  // run side by side up to that many.
  Dispatcher(CommandList entries, CommandContext ctx, unsigned workers = 8);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False when no entry has this name (nothing answered: the shell answers
  // with its own unknown-command text). Otherwise `reply` runs exactly once:
  // for sync commands on this thread before returning (in the order of the
  // dispatcher's own caller), for async ones later from a worker.
  bool dispatch_command(const std::string& name, const json& args, Reply reply);

  // The same for a front end whose thread may wait (the headless shell's
  // request workers): a sync command waits here for its place in `order`
  // and runs on this thread, sparing a hand-off to a worker and back.
  bool call_command(CallOrder& order, const std::string& name, const json& args, Reply reply);

  // The same for a front end whose thread must not run commands: the
  // command takes its place in `order` now and runs on a worker, which
  // sends the answer.
  bool post_command(CallOrder& order, const std::string& name, const json& args, Reply reply);

  // Runs `job` on a worker.
  void post(std::function<void()> job);

  bool has(const std::string& name) const { return table_.count(name) != 0; }
  CommandContext& context() { return ctx_; }

 private:
  Answer run(const CommandEntry& e, const json& args);
  // Sends `ans`; after a large one, trims the heaps on a worker.
  void send(const Reply& reply, Answer ans);

  std::unordered_map<std::string, CommandEntry> table_;
  CommandContext ctx_;
  CallOrder order_;

  WorkerPool pool_;
  HeapTrim trim_;  // after large answers
};

}  // namespace kestrova
