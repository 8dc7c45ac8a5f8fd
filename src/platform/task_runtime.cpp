#include "platform/task_runtime.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace zorva::platform {

namespace {
// Page commands come in bursts (typing, a terminal's answers, pages calling in a
// loop) a few hundred microseconds apart; a worker that waits that long for the
// next one spares each of them a thread wake-up.
constexpr int kCommandSpinUs = 1000;

// Tells the core this is a wait loop, which spares the other hardware thread.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads, int idle_ms, int spin_us)
    : min_threads_(min_threads),
      max_threads_(max_threads < min_threads ? min_threads : max_threads),
      idle_ms_(idle_ms),
      spin_us_(spin_us) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_threads_; ++i) {
    ++threads_;
    permanent_.emplace_back([this] { worker(true); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  permanent_.clear();  // joins the permanent workers
  // Extra workers are detached; wait until they have all left.
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  queued_.store(queue_.size(), std::memory_order_release);
  if (idle_ < queue_.size() && threads_ < max_threads_) {
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { worker(false); }).detach();
    } catch (const std::system_error& e) {
      // Without threads no command can be answered: an internal fault, said plainly.
      std::fprintf(stderr, "ZORVA app: could not start a worker thread: %s\n", e.what());
      std::abort();
    }
    return;
  }
  // A spinning worker sees the task without being woken; it checks the queue
  // under the lock before it sleeps, so the task is never left behind.
  const bool spinner_takes_it = spinning_ >= queue_.size();
  lock.unlock();
  if (!spinner_takes_it) cv_.notify_one();
}

// Called with the lock held and the queue empty; returns with the lock held.
// True when work came while this worker spun.
bool WorkerPool::spin_for_work(std::unique_lock<std::mutex>& lock) {
  if (spin_us_ <= 0 || spinning_ > 0 || stopping_) return false;
  ++spinning_;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us_);
  for (unsigned round = 1;
       queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until;
       ++round) {
    for (int k = 0; k < 64; ++k) cpu_relax();
    // Now and then the core is offered to whoever else wants it: on a busy
    // machine the spin takes only time nobody else asked for.
    if (round % 16 == 0) std::this_thread::yield();
  }
  lock.lock();
  --spinning_;
  return !queue_.empty();
}

void WorkerPool::worker(bool permanent) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woke = true;
    if (permanent && queue_.empty() && spin_for_work(lock)) {
      // work came while spinning
    } else if (permanent) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    } else {
      woke = cv_.wait_for(lock, std::chrono::milliseconds(idle_ms_),
                          [this] { return stopping_ || !queue_.empty(); });
    }
    --idle_;
    if (queue_.empty() && (stopping_ || !woke)) break;
    if (queue_.empty()) continue;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    lock.unlock();
    task();
    lock.lock();
  }
  --threads_;
  cv_.notify_all();
}

bool Strand::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= max_waiting_) return false;
    queue_.push_back(std::move(task));
    if (running_) return true;
    running_ = true;
  }
  pool_.spawn([self = shared_from_this()] { self->drain(); });
  return true;
}

bool Strand::idle() const {
  std::lock_guard lock(mutex_);
  return !running_ && queue_.empty();
}

void Strand::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task's own failure must not stop the tasks queued behind it.
    }
  }
}

bool TaskGate::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= max_running_) {
      if (queue_.size() >= max_waiting_) return false;
      queue_.push_back(std::move(task));
      return true;
    }
    ++running_;
  }
  pool_.spawn([self = shared_from_this(), task = std::move(task)]() mutable {
    self->run(std::move(task));
  });
  return true;
}

bool TaskGate::idle() const {
  std::lock_guard lock(mutex_);
  return running_ == 0 && queue_.empty();
}

void TaskGate::run(std::function<void()> task) {
  try {
    task();
  } catch (...) {
    // A task's own failure must not stop the tasks waiting behind it.
  }
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      --running_;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  // To the back of the pool's queue: whatever came meanwhile goes first.
  pool_.spawn([self = shared_from_this(), next = std::move(next)]() mutable {
    self->run(std::move(next));
  });
}

TaskRuntime::TaskRuntime()
    : worker_count_(std::max<std::size_t>(2, std::thread::hardware_concurrency())),
      workers_(worker_count_, worker_count_, 0, kCommandSpinUs),
      blocking_(0, 512, 10000) {}

TaskRuntime& TaskRuntime::global() {
  static TaskRuntime* runtime = new TaskRuntime();  // never destroyed, see header
  return *runtime;
}

}  // namespace zorva::platform
