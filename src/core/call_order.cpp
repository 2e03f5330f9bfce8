/*
 * Both enter() and done() change the list under the mutex, collect through startable() what may
 * start now, and run those actions after releasing it.
 */
#include "core/call_order.h"

namespace kestrova {

void CallOrder::enter(bool write, Start start) {
  Go go;
  {
    std::lock_guard<std::mutex> g(m_);
    entries_.push_back(Entry{write, false, std::move(start)});
    go = startable();
  }
  // Run unlocked, since an action that reaches done() on this thread would lock m_ again.
  for (auto& [f, q] : go) f(q);
}

void CallOrder::done(Place p) {
  Go go;
  {
    std::lock_guard<std::mutex> g(m_);
    entries_.erase(p);
    go = startable();
  }
  for (auto& [f, q] : go) f(q);
}

CallOrder::Go CallOrder::startable() {
  Go go;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->write) {
      // A write waits until it is the oldest; nothing after it passes it.
      if (it == entries_.begin() && !it->running) {
        it->running = true;
        go.emplace_back(std::move(it->start), it);
      }
      // Stops at a running write too: in read, write, read, the last read waits until the write is
      // erased.
      break;
    }
    if (!it->running) {
      it->running = true;
      go.emplace_back(std::move(it->start), it);
    }
  }
  return go;
}

}  // namespace kestrova
