/*
 * Hands queued jobs to worker threads, adding threads while jobs outnumber the idle ones. post()
 * puts a job in jobs_ under m_; each worker loops in run(): a short spin, a sleep on cv_, then one
 * job run outside the lock. queued_ follows the length of jobs_ so the spinner can watch it
 * without taking m_. After stop(), post() refuses jobs until start() opens the pool again.
 */
#include "core/worker_pool.h"

#include <cstdio>
#include <system_error>

namespace kestrova {

std::chrono::microseconds awake_wait(std::chrono::microseconds d) {
  // hardware_concurrency() may give 0 when the count is unknown, which also means no wait: 2 cores
  // give 0, 4 cores give `d`.
  return std::thread::hardware_concurrency() > 2 ? d : std::chrono::microseconds(0);
}

const std::chrono::microseconds kIdleSpin = awake_wait(std::chrono::microseconds(500));

void WorkerPool::start(size_t max_threads) {
  std::lock_guard<std::mutex> g(m_);
  max_threads_ = max_threads ? max_threads : 1;
  stopping_ = false;
  drop_ = false;
  threads_.emplace_back([this] { run(); });
}

bool WorkerPool::post(std::function<void()> job) {
  bool spinner;
  {
    std::lock_guard<std::mutex> g(m_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1);
    // The spinner is not counted in waiting_ yet: with 2 jobs queued, one thread asleep and one
    // spinning, 2 > 1 + 1 fails and no thread starts.
    spinner = spinning_.load();
    // More jobs waiting than threads free to take them: one more thread.
    if (jobs_.size() > waiting_ + (spinner ? 1 : 0) && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "Worker pool: cannot start a thread (%s); the job waits for a free one\n", e.what());
      }
    }
  }
  if (!spinner) cv_.notify_one();
  return true;
}

size_t WorkerPool::threads() {
  std::lock_guard<std::mutex> g(m_);
  return threads_.size();
}

size_t WorkerPool::waiting_jobs() {
  std::lock_guard<std::mutex> g(m_);
  return jobs_.size();
}

void WorkerPool::stop(Pending pending) {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(m_);
    stopping_ = true;
    drop_ = pending == Pending::Drop;
    // The threads are joined outside m_, which each of them needs to leave its wait.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> g(m_);
  jobs_.clear();
  queued_.store(0);
}

void WorkerPool::spin() {
  bool idle = false;
  if (queued_.load() != 0 || !spinning_.compare_exchange_strong(idle, true)) return;
  auto until = std::chrono::steady_clock::now() + kIdleSpin;
  while (queued_.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Whatever was posted meanwhile is found under the lock below.
  spinning_.store(false);
}

void WorkerPool::run() {
  for (;;) {
    spin();
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> g(m_);
      ++waiting_;
      cv_.wait(g, [this] { return stopping_ || !jobs_.empty(); });
      --waiting_;
      // With Pending::Run a worker leaves only once jobs_ is empty, so queued jobs still run after
      // stopping_ is set.
      if (jobs_.empty() || (stopping_ && drop_)) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.fetch_sub(1);
      // A job posted while this thread was the spinner woke no one: pass
      // the wake on, or it would wait for this job to end.
      if (!jobs_.empty() && waiting_ > 0) cv_.notify_one();
    }
    job();
  }
}

}  // namespace kestrova
