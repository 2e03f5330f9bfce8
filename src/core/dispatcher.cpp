/*
 * Looks a command up by name, reads its arguments, runs its handler and turns the result or an
 * exception into one Answer. Async commands go straight to the pool; sync ones first take a place
 * in a CallOrder and give it back once run has returned. The table is filled in the constructor
 * and not changed afterwards, so queued jobs can hold references to its entries.
 */
#include "core/dispatcher.h"

#include <optional>
#include <stdexcept>

#include "core/errors.h"

namespace kestrova {

std::string CommandResult::take_text() && {
  if (!written_) return value_.dump();
  // Thrown here so that run meets it in the same place as a failing dump.
  if (text_.not_utf8) std::rethrow_exception(text_.not_utf8);
  return std::move(text_.text);
}

Dispatcher::Dispatcher(CommandList entries, CommandContext ctx, unsigned workers) : ctx_(ctx) {
  for (auto& e : entries) {
    // Copied first, since e is moved in the call that takes the name, and the error text still
    // needs it.
    std::string name = e.name;
    if (!table_.emplace(name, std::move(e)).second) throw std::logic_error("duplicate command " + name);
  }
  pool_.start(workers);
}

// Commands already delivered still run and answer.
Dispatcher::~Dispatcher() { pool_.stop(WorkerPool::Pending::Run); }

Answer Dispatcher::run(const CommandEntry& e, const json& args) {
  Args a;
  if (auto bad = a.read(e.name, e.args, args)) return {false, *bad};
  try {
    CommandResult result = e.handler(ctx_, a);
    try {
      return {true, std::move(result).take_text()};
    } catch (const json::exception&) {
      // The only failure of dump: text read from the database that is not
      // UTF-8. Say so in our words; the library's own text names its
      // internals.
      return {false, "Failed to send the answer: it holds text that is not valid UTF-8"};
    }
  } catch (const CmdError& err) {
    return {false, err.what()};
  } catch (const DbError& err) {
    return {false, err.what()};
  } catch (const std::exception& err) {
    return {false, err.what()};
  }
}

void Dispatcher::send(const Reply& reply, Answer ans) {
  // Read before the move gives the body away.
  size_t size = ans.body.size();
  reply(std::move(ans));
  trim_.after_freeing(size, pool_);
}

void Dispatcher::post(std::function<void()> job) { pool_.post(std::move(job)); }

bool Dispatcher::dispatch_command(const std::string& name, const json& args, Reply reply) {
  return call_command(order_, name, args, std::move(reply));
}

bool Dispatcher::call_command(CallOrder& order, const std::string& name, const json& args, Reply reply) {
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  const CommandEntry& e = it->second;
  if (e.run == Run::Async) {
    post([this, &e, args, reply = std::move(reply)] { send(reply, run(e, args)); });
    return true;
  }
  // Waits here for the place to come up, then runs on this thread.
  std::mutex m;
  std::condition_variable cv;
  std::optional<CallOrder::Place> place;
  order.enter(e.access == Access::Write, [&](CallOrder::Place p) {
    // Notifying under the lock keeps cv alive: the waiter cannot return and destroy it until this
    // callback lets go of m.
    std::lock_guard<std::mutex> g(m);
    place = p;
    cv.notify_one();
  });
  {
    std::unique_lock<std::mutex> g(m);
    // The predicate also covers a place granted before this wait began.
    cv.wait(g, [&] { return place.has_value(); });
  }
  Answer ans = run(e, args);
  // Given back before the answer is sent, so a slow reply does not hold up commands waiting in
  // this order.
  order.done(*place);
  send(reply, std::move(ans));
  return true;
}

bool Dispatcher::post_command(CallOrder& order, const std::string& name, const json& args, Reply reply) {
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  const CommandEntry& e = it->second;
  if (e.run == Run::Async) {
    post([this, &e, args, reply = std::move(reply)] { send(reply, run(e, args)); });
    return true;
  }
  // The callback only posts, so the command does not run on the thread that grants the place. The
  // job holds order by reference, so order must outlive it.
  order.enter(e.access == Access::Write, [this, &order, &e, args, reply = std::move(reply)](CallOrder::Place p) {
    post([this, &order, &e, args, reply, p] {
      Answer ans = run(e, args);
      order.done(p);
      send(reply, std::move(ans));
    });
  });
  return true;
}

}  // namespace kestrova
