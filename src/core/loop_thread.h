// A thread of the program's own that works now and then until it is
// destroyed: the local copies, the cloud backup, the hub monitor and the
// search index's keeper. They share one rule for a failure a round did not
// expect: nothing that escapes a round ends the program; the failure is
// said once on the console (again only after a round has gone through),
// and the thread rests before its next round, the longer of a minute and
// the wait it last asked for. A fault that stays costs one line and one try
// a minute at most, never a busy loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/console.h"

namespace kestrova {

inline constexpr std::chrono::milliseconds kRestAfterFailure{60000};

class LoopThread {
 public:
  // One round of the thread's work; answers how long to wait before the
  // next.
  using Round = std::function<std::chrono::milliseconds()>;

  // Starts the thread: it waits `first`, then runs rounds. A failure is
  // said as "<failed>: <cause>. It is tried again in <rest>."
  LoopThread(std::string failed, std::chrono::milliseconds first, Round round, ConsoleLine say = print_console_line);
  // A wait ends at once; a round in hand is finished first.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

 private:
  void run(std::chrono::milliseconds wait);
  // A round's failure, said unless it was already; answers the rest.
  std::chrono::milliseconds failed(const std::string& cause, std::chrono::milliseconds last_wait);

  std::string failed_;
  Round round_;
  ConsoleLine say_;
  bool said_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: started once everything it reads is made
};

// "a minute", "5 minutes", "12 hours": how long a rest lasts, in words.
std::string rest_in_words(std::chrono::milliseconds rest);

}  // namespace kestrova
