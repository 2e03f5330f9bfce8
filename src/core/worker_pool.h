// Threads that run jobs in arrival order, for the dispatcher and the HTTP
// server. Threads start as the jobs need them (a job waits while no thread
// is free), up to a maximum, and stay: a program that started every thread
// up front paid for a few dozen thread starts before its first request.
// A thread out of jobs first waits a moment awake (one at a time): a page
// sends its next request a few tens of microseconds after an answer, and a
// thread woken from sleep costs about as much again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova {

// `d` where cores are to spare, else none: on a machine of one or two
// cores a thread kept awake would take the core the client needs. Every
// wait spent awake instead of asleep is sized through this.
std::chrono::microseconds awake_wait(std::chrono::microseconds d);

// How long an idle worker stays awake before it sleeps.
extern const std::chrono::microseconds kIdleSpin;

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { stop(Pending::Drop); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the first thread; throws std::system_error when it cannot.
  void start(size_t max_threads);
  // False once stopping. When a further thread cannot be started, the job
  // waits for one of the running threads.
  bool post(std::function<void()> job);

  // What the pool holds now: threads started, jobs posted and not yet taken.
  size_t threads();
  size_t waiting_jobs();

  enum class Pending { Run, Drop };
  // Runs or drops the jobs not yet started, waits for the running ones.
  void stop(Pending pending);

 private:
  void run();
  void spin();

  size_t max_threads_ = 1;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t waiting_ = 0;  // threads between jobs
  bool stopping_ = false;
  bool drop_ = false;
  std::vector<std::thread> threads_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> spinning_{false};
};

}  // namespace kestrova
