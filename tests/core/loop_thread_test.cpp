// The periodic threads' one rule for a failure a round did not expect: the
// program goes on, the failure is said once, and the thread rests rather
// than trying again at once; it stops at once when destroyed, resting or not.
#include "core/loop_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova;
using namespace std::chrono_literals;

TEST(LoopThread, AFailureIsSaidOnceAndTheThreadRests) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string said;
  } cases[] = {
      {"an exception", [] { throw std::runtime_error("no such table: pets"); },
       "Work failed: no such table: pets. It is tried again in a minute."},
      {"something thrown that is no exception", [] { throw 42; },
       "Work failed: an unknown failure. It is tried again in a minute."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> rounds{0};
    std::mutex m;
    std::vector<std::string> said;
    auto say = [&](const std::string& line) {
      std::lock_guard<std::mutex> g(m);
      said.push_back(line);
    };
    auto heard = [&] {
      std::lock_guard<std::mutex> g(m);
      return said.size();
    };
    {
      // A round asks for the shortest wait: a thread that did not rest
      // would go round hundreds of times below.
      LoopThread loop("Work failed", 0ms, [&] {
        ++rounds;
        c.fail();
        return 1ms;
      }, say);
      for (int i = 0; i < 1000 && heard() == 0; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(300ms);
    }  // destroyed while it rests: the test would wait a minute otherwise
    EXPECT_EQ(rounds.load(), 1);
    EXPECT_EQ(said, std::vector<std::string>{c.said});
  }
}
