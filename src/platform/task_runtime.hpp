// The asynchronous run time: a fixed pool of workers for command tasks, and a
// second pool for blocking work (sleeps, waits on children, bus calls), which
// grows while every thread is busy and shrinks again when threads sit idle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorva::platform {

// How many threads of one pool may wait on something slow without counting
// against its size: enough for every page's lookup that waits on the companion
// server at once, few enough that threads stay cheap.
inline constexpr std::size_t kMaxLentPlaces = 64;

class WorkerPool {
 public:
  // min_threads run for the pool's life; up to max_threads more are started
  // while work waits, and end after idle_ms without work. With spin_us, one
  // permanent worker at a time keeps looking for work that long before it sleeps,
  // so a task posted meanwhile starts without a thread wake-up.
  WorkerPool(std::size_t min_threads, std::size_t max_threads, int idle_ms, int spin_us = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> task);
  std::size_t thread_count() const;

  // A thread of this pool that waits on something slow stops counting against
  // max_threads until it gives the place back: a thread is started in its place
  // while work waits. False, and nothing lent, when kMaxLentPlaces are lent now.
  bool lend_place();
  void take_place_back();

  // The pool whose task the calling thread runs, if any.
  static WorkerPool* current();

 private:
  void worker(bool permanent);
  bool spin_for_work(std::unique_lock<std::mutex>& lock);
  void start_thread_locked(std::unique_lock<std::mutex>& lock);

  const std::size_t min_threads_, max_threads_;
  std::size_t lent_ = 0;  // places lent by threads that wait
  const int idle_ms_;
  const int spin_us_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the lock
  std::size_t spinning_ = 0;            // workers looking for work without sleeping
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> permanent_;
};

// Runs tasks one after another, in the order they were posted, on a pool's
// threads: at most one of its tasks runs at any time, and none waits on a thread
// while it is queued. A bound on what waits turns a flood into refusals.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  Strand(WorkerPool& pool, std::size_t max_waiting) : pool_(pool), max_waiting_(max_waiting) {}
  // False, and the task dropped unrun, when max_waiting tasks wait already.
  bool post(std::function<void()> task);
  // Nothing waits and nothing runs.
  bool idle() const;

 private:
  void drain();
  WorkerPool& pool_;
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

// Runs at most max_running of its tasks at once on a pool; the others wait, in
// the order they came (at most max_waiting of them). Each task goes to the pool
// on its own, so tasks of other gates and of nobody's are taken in between: one
// caller's flood neither holds every thread nor queues ahead of everybody else.
class TaskGate : public std::enable_shared_from_this<TaskGate> {
 public:
  TaskGate(WorkerPool& pool, std::size_t max_running, std::size_t max_waiting)
      : pool_(pool), max_running_(max_running), max_waiting_(max_waiting) {}
  // False, and the task dropped unrun, when max_waiting tasks wait already.
  bool post(std::function<void()> task);
  // Nothing waits and nothing runs.
  bool idle() const;

  // The calling task waits on something slow: the next waiting task starts in
  // its place. It counts as running again once it is back; the gate then starts
  // no further task until fewer than max_running run.
  void step_aside();
  void step_back();

  // The gate whose task the calling thread runs, if any.
  static TaskGate* current();

 private:
  void run(std::function<void()> task);
  void start(std::function<void()> task);
  WorkerPool& pool_;
  const std::size_t max_running_, max_waiting_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
};

// Marks the calling task as waiting on something slow (the companion server, say)
// for this object's life. In a task of a gate on a command worker, the gate's
// next task starts and the pool starts a worker in this one's place, so the wait
// holds neither the caller's other tasks nor anybody else's. At most
// kMaxLentPlaces workers wait so at once; past that, and outside a worker, it
// does nothing and the wait holds its worker and place as any work does.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  WorkerPool* pool_ = nullptr;
  std::shared_ptr<TaskGate> gate_;
};

// Command tasks mostly wait (on the main thread, a child, a lock) rather than
// compute, so even a two-processor machine gets four workers: a page may then run
// two of its calls side by side while other pages still have two.
inline constexpr std::size_t kMinCommandWorkers = 4;

class TaskRuntime {
 public:
  // The process-wide run time, made on first use and never torn down (the
  // process ends with _exit while tasks may still run).
  static TaskRuntime& global();

  // A command task: runs on one of the workers.
  void spawn(std::function<void()> task) { workers_.spawn(std::move(task)); }
  // Work that waits: runs on the blocking pool.
  void spawn_blocking(std::function<void()> task) { blocking_.spawn(std::move(task)); }
  // A queue of command tasks that run one at a time, in order, on the workers.
  std::shared_ptr<Strand> make_strand(std::size_t max_waiting) {
    return std::make_shared<Strand>(workers_, max_waiting);
  }
  // A gate of command tasks on the workers.
  std::shared_ptr<TaskGate> make_gate(std::size_t max_running, std::size_t max_waiting) {
    return std::make_shared<TaskGate>(workers_, max_running, max_waiting);
  }
  // How many workers run command tasks.
  std::size_t worker_count() const { return worker_count_; }
  // The same for work that waits, on the blocking pool: one thread at most per strand.
  std::shared_ptr<Strand> make_blocking_strand(std::size_t max_waiting) {
    return std::make_shared<Strand>(blocking_, max_waiting);
  }
  std::size_t blocking_threads() const { return blocking_.thread_count(); }

 private:
  TaskRuntime();
  std::size_t worker_count_;
  WorkerPool workers_;
  WorkerPool blocking_;
};

}  // namespace zorva::platform
