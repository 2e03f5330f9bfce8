/*
 * Runs a callback on its own thread, each round returning the wait before the next; a round that
 * throws is reported and tried again after a rest, until the destructor ends the loop.
 */
#include "core/loop_thread.h"

#include <algorithm>
#include <exception>

namespace kestrova {

using std::chrono::milliseconds;

LoopThread::LoopThread(std::string failed, milliseconds first, Round round, ConsoleLine say)
    : failed_(std::move(failed)), round_(std::move(round)), say_(std::move(say)) {
  // Started in the body, when the members the thread uses are already initialised.
  thread_ = std::thread([this, first] { run(first); });
}

LoopThread::~LoopThread() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void LoopThread::run(milliseconds wait) {
  milliseconds last = wait;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(m_);
      // A stop set during a round is seen before any wait, so no further round starts.
      if (cv_.wait_for(g, wait, [this] { return stop_; })) return;
    }
    try {
      wait = round_();
      // Left alone by failures, so their rests never build on one another.
      last = wait;
      said_ = false;
    } catch (const std::exception& e) {
      wait = failed(e.what(), last);
    } catch (...) {
      wait = failed("an unknown failure", last);
    }
  }
}

milliseconds LoopThread::failed(const std::string& cause, milliseconds last_wait) {
  milliseconds rest = std::max(kRestAfterFailure, last_wait);
  // Said once for a run of failures; a successful round clears said_.
  if (!said_) say_(failed_ + ": " + cause + ". It is tried again in " + rest_in_words(rest) + ".");
  said_ = true;
  return rest;
}

std::string rest_in_words(milliseconds rest) {
  using std::chrono::ceil;
  using std::chrono::hours;
  using std::chrono::minutes;
  auto plural = [](long n, const char* unit) { return std::to_string(n) + " " + unit + (n == 1 ? "" : "s"); };
  long m = static_cast<long>(ceil<minutes>(rest).count());
  if (m <= 1) return "a minute";
  if (m < 120) return plural(m, "minute");
  long h = static_cast<long>(std::chrono::round<hours>(rest).count());
  // Rounds to the nearest day: 59 hours gives 2 days, 60 gives 3.
  return h < 48 ? plural(h, "hour") : plural((h + 12) / 24, "day");
}

}  // namespace kestrova
