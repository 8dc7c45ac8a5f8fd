#include "platform/task_runtime.hpp"

#include <sched.h>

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

thread_local WorkerPool* t_pool = nullptr;
thread_local TaskGate* t_gate = nullptr;

// The processors this process may run on (taskset, a container's share), not
// every processor of the machine: one command worker per processor we may use,
// and never fewer than kMinCommandWorkers (see the header).
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::thread::hardware_concurrency();
}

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

WorkerPool* WorkerPool::current() {
  return t_pool;
}

// Called with the lock held; returns with it released.
void WorkerPool::start_thread_locked(std::unique_lock<std::mutex>& lock) {
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { worker(false); }).detach();
  } catch (const std::system_error& e) {
    // Without threads no command can be answered: an internal fault, said plainly.
    std::fprintf(stderr, "ZORVA app: could not start a worker thread: %s\n", e.what());
    std::abort();
  }
}

bool WorkerPool::lend_place() {
  std::unique_lock lock(mutex_);
  if (lent_ >= kMaxLentPlaces) return false;
  ++lent_;
  if (idle_ < queue_.size() && threads_ < max_threads_ + lent_) start_thread_locked(lock);
  return true;
}

void WorkerPool::take_place_back() {
  // A thread beyond the pool's size ends once its task is done (see worker).
  std::lock_guard lock(mutex_);
  --lent_;
}

void WorkerPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  queued_.store(queue_.size(), std::memory_order_release);
  if (idle_ < queue_.size() && threads_ < max_threads_ + lent_) {
    start_thread_locked(lock);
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
  t_pool = this;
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
    // A thread started in the place of one that waited goes when that one is back.
    if (!permanent && threads_ > max_threads_ + lent_) break;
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
  start(std::move(task));
  return true;
}

bool TaskGate::idle() const {
  std::lock_guard lock(mutex_);
  return running_ == 0 && queue_.empty();
}

TaskGate* TaskGate::current() {
  return t_gate;
}

// To the back of the pool's queue: whatever came meanwhile goes first.
void TaskGate::start(std::function<void()> task) {
  pool_.spawn([self = shared_from_this(), task = std::move(task)]() mutable {
    self->run(std::move(task));
  });
}

void TaskGate::run(std::function<void()> task) {
  t_gate = this;
  try {
    task();
  } catch (...) {
    // A task's own failure must not stop the tasks waiting behind it.
  }
  t_gate = nullptr;
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    // Over the limit only because a task that stepped aside came back: its place
    // goes, and the next one waits for another.
    if (queue_.empty() || running_ > max_running_) {
      --running_;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  start(std::move(next));
}

void TaskGate::step_aside() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      --running_;
      return;
    }
    // The place passes to the next task.
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  start(std::move(next));
}

void TaskGate::step_back() {
  std::lock_guard lock(mutex_);
  ++running_;
}

BlockingWait::BlockingWait() {
  WorkerPool* pool = WorkerPool::current();
  if (!pool || !pool->lend_place()) return;
  pool_ = pool;
  if (TaskGate* gate = TaskGate::current()) {
    gate_ = gate->shared_from_this();
    gate_->step_aside();
  }
}

BlockingWait::~BlockingWait() {
  if (gate_) gate_->step_back();
  if (pool_) pool_->take_place_back();
}

TaskRuntime::TaskRuntime()
    : worker_count_(std::max<std::size_t>(kMinCommandWorkers, usable_processors())),
      workers_(worker_count_, worker_count_, 0, kCommandSpinUs),
      blocking_(0, 512, 10000) {}

TaskRuntime& TaskRuntime::global() {
  static TaskRuntime* runtime = new TaskRuntime();  // never destroyed, see header
  return *runtime;
}

}  // namespace zorva::platform
