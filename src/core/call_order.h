// The order one caller's commands keep when they run in parallel: reads run
// side by side; a write starts only when every command its caller delivered
// before it has finished, and holds back every command delivered after it.
// A page that fires calls without awaiting them thus sees what it would see
// were they run one at a time. Each caller (the window's page, the headless
// shell) has one.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <vector>

namespace kestrova {

class CallOrder {
  struct Entry;

 public:
  using Place = std::list<Entry>::iterator;
  using Start = std::function<void(Place)>;

  // Takes the next place in delivery order. `start` runs once the place may
  // start, on the thread that makes it so (this one, or the one finishing
  // the command before it); it must not block. Call done() when the command
  // has finished.
  void enter(bool write, Start start);
  void done(Place p);

 private:
  struct Entry {
    bool write;
    bool running = false;
    Start start;
  };
  using Go = std::vector<std::pair<Start, Place>>;

  // Marks the places that may start now; answers their start actions, which
  // the caller runs once the mutex is released.
  Go startable();

  std::mutex m_;
  std::list<Entry> entries_;  // delivered and not finished, in order
};

}  // namespace kestrova
