// The pool behind the dispatcher and the HTTP server: threads start as jobs
// need them, never past the maximum, a job posted while a thread is between
// jobs is never left waiting, and stopping runs or drops what waits.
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
    for (int i = 0; i < 20000 && inside.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    // Threads start inside post, so these counts are final once it returns
    // and the running jobs have all arrived.
    gate.wait_inside(c.running_at_once);
    EXPECT_LE(pool.threads(), c.max) << "max " << c.max;
    EXPECT_EQ(pool.waiting_jobs(), size_t(c.jobs - c.running_at_once)) << "max " << c.max;
    EXPECT_EQ(gate.inside.load(), c.running_at_once) << "max " << c.max;
    gate.open.set_value();
    gate.wait_inside(c.jobs);  // the waiting ones run once a thread is free
    EXPECT_EQ(gate.inside.load(), c.jobs);
    pool.stop(WorkerPool::Pending::Run);
  }
}

// Each round's first job can only end once its second has run on another
// thread. A wake-up lost while a thread was between jobs would leave the
// second waiting behind the first; the first then gives up and says so.
TEST(WorkerPool, AJobPostedBetweenJobsIsTakenAtOnce) {
  WorkerPool pool;
  pool.start(2);
  int stuck = 0;
  for (int round = 0; round < 500 && stuck == 0; ++round) {
    std::promise<void> second_ran;
    auto ran = second_ran.get_future();
    std::promise<bool> first_done;
    auto done = first_done.get_future();
    pool.post([&] { first_done.set_value(ran.wait_for(std::chrono::seconds(20)) == std::future_status::ready); });
    pool.post([&] { second_ran.set_value(); });
    if (!done.get()) stuck = round + 1;
  }
  EXPECT_EQ(stuck, 0) << "the second job of round " << stuck << " waited for the first to end";
  pool.stop(WorkerPool::Pending::Run);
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
    // Refused once stopping: empty jobs are accepted until the stop begins.
    bool refused = false;
    for (int i = 0; i < 2000000 && !refused; ++i) refused = !pool.post([] {});
    EXPECT_TRUE(refused);
    gate.open.set_value();
    stopped.get();
    EXPECT_EQ(ran.load(), pending == WorkerPool::Pending::Run ? 3 : 0);
  }
}
