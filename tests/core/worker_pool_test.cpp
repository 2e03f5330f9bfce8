// The pool behind the dispatcher and the HTTP server: threads start as jobs
// need them, never past the maximum, and stopping runs or drops what waits.
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace kestrova;

namespace {

// Jobs that hold their thread until released.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> inside{0};
  std::function<void()> job() {
    return [this] {
      ++inside;
      opened.wait();
    };
  }
  void wait_inside(int n) {
    for (int i = 0; i < 2000 && inside.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace

TEST(WorkerPool, StartsThreadsWhileJobsWaitUpToItsMaximum) {
  struct Case {
    size_t max;
    int jobs;
    int running_at_once;
  };
  for (Case c : {Case{4, 3, 3}, Case{2, 3, 2}, Case{1, 2, 1}}) {
    WorkerPool pool;
    pool.start(c.max);
    Gate gate;
    for (int i = 0; i < c.jobs; ++i) ASSERT_TRUE(pool.post(gate.job()));
    gate.wait_inside(c.running_at_once);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for one too many
    EXPECT_EQ(gate.inside.load(), c.running_at_once) << "max " << c.max;
    gate.open.set_value();
    gate.wait_inside(c.jobs);  // the waiting ones run once a thread is free
    EXPECT_EQ(gate.inside.load(), c.jobs);
    pool.stop(WorkerPool::Pending::Run);
  }
}

TEST(WorkerPool, StoppingRunsOrDropsWhatWaits) {
  for (auto pending : {WorkerPool::Pending::Run, WorkerPool::Pending::Drop}) {
    WorkerPool pool;
    pool.start(1);
    Gate gate;
    std::atomic<int> ran{0};
    pool.post(gate.job());
    gate.wait_inside(1);
    for (int i = 0; i < 3; ++i) pool.post([&] { ++ran; });
    auto stopped = std::async(std::launch::async, [&] { pool.stop(pending); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(pool.post([&] { ++ran; }));  // refused once stopping
    gate.open.set_value();
    stopped.get();
    EXPECT_EQ(ran.load(), pending == WorkerPool::Pending::Run ? 3 : 0);
  }
}
