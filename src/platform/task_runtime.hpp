// The asynchronous run time: a fixed pool of workers for command tasks, and a
// second pool for blocking work (sleeps, waits on children, bus calls), which
// grows while every thread is busy and shrinks again when threads sit idle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorva::platform {

class WorkerPool {
 public:
  // min_threads run for the pool's life; up to max_threads more are started
  // while work waits, and end after idle_ms without work.
  WorkerPool(std::size_t min_threads, std::size_t max_threads, int idle_ms);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> task);
  std::size_t thread_count() const;

 private:
  void worker(bool permanent);

  const std::size_t min_threads_, max_threads_;
  const int idle_ms_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> permanent_;
};

class TaskRuntime {
 public:
  // The process-wide run time, made on first use and never torn down (the
  // process ends with _exit while tasks may still run).
  static TaskRuntime& global();

  // A command task: runs on one of the workers.
  void spawn(std::function<void()> task) { workers_.spawn(std::move(task)); }
  // Work that waits: runs on the blocking pool.
  void spawn_blocking(std::function<void()> task) { blocking_.spawn(std::move(task)); }

 private:
  TaskRuntime();
  WorkerPool workers_;
  WorkerPool blocking_;
};

}  // namespace zorva::platform
