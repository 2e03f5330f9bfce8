// One caller's commands in parallel: which may start, given what was
// delivered before them and what has finished.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/call_order.h"

using namespace kestrova;

namespace {

// Delivers commands described by a string ("r" read, "w" write) and tells
// which have started.
struct Caller {
  CallOrder order;
  std::vector<CallOrder::Place> places;
  std::string started;  // one letter per command: 'x' started, '.' not yet

  void deliver(const std::string& kinds) {
    for (char k : kinds) {
      size_t i = started.size();
      started += '.';
      places.emplace_back();
      order.enter(k == 'w', [this, i](CallOrder::Place p) {
        places[i] = p;
        started[i] = 'x';
      });
    }
  }
  void finish(size_t i) { order.done(places[i]); }
};

TEST(CallOrder, ReadsRunSideBySideAndWritesAlone) {
  struct Case {
    const char* name;
    const char* delivered;
    std::vector<size_t> finished;  // in this order
    const char* started;
  } cases[] = {
      {"reads all start", "rrr", {}, "xxx"},
      {"a write waits for the reads before it", "rrw", {}, "xx."},
      {"...and starts once they are done", "rrw", {1, 0}, "xxx"},
      {"reads after a write wait for it", "wrr", {}, "x.."},
      {"...and start together once it is done", "wrr", {0}, "xxx"},
      {"a second write waits for the first", "ww", {}, "x."},
      {"reads between writes keep their place", "wrwr", {0}, "xx.."},
      {"...the second write follows them", "wrwr", {0, 1}, "xxx."},
      {"...and the last read follows it", "wrwr", {0, 1, 2}, "xxxx"},
  };
  for (const auto& c : cases) {
    Caller caller;
    caller.deliver(c.delivered);
    for (size_t i : c.finished) caller.finish(i);
    EXPECT_EQ(caller.started, c.started) << c.name;
  }
}

}  // namespace
