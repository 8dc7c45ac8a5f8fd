// Strands: tasks posted from many threads run one at a time, in the order each
// thread posted them, and a full strand refuses instead of growing. Pools whose
// workers spin before they sleep: no task is left waiting, whenever it comes.
#include "platform/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace zorva::platform {
namespace {

using namespace std::chrono_literals;

TEST(Strand, RunsOneAtATimeInPostingOrder) {
  for (bool blocking : {false, true}) {
    auto strand = blocking ? TaskRuntime::global().make_blocking_strand(100000)
                           : TaskRuntime::global().make_strand(100000);
    constexpr int kThreads = 4, kEach = 2000;
    std::mutex m;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> running{0}, overlaps{0}, done{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(strand->post([&, t, i] {
            if (running.fetch_add(1) != 0) ++overlaps;
            {
              std::lock_guard lock(m);
              seen[t].push_back(i);
            }
            running.fetch_sub(1);
            ++done;
          }));
        }
      });
    }
    for (auto& p : posters) p.join();
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (done < kThreads * kEach && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(done.load(), kThreads * kEach) << (blocking ? "blocking" : "workers");
    EXPECT_EQ(overlaps.load(), 0) << "two tasks of one strand ran at once";
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t << " out of order";
    }
    EXPECT_TRUE(strand->idle());
  }
}

TEST(Strand, RefusesPastItsBoundAndGoesOnAfterAFailingTask) {
  auto strand = TaskRuntime::global().make_strand(3);
  std::mutex m;
  std::condition_variable cv;
  bool release = false, started = false;
  std::atomic<int> ran{0};
  ASSERT_TRUE(strand->post([&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started; }));
  }
  // The running task does not count: three more may wait, the fourth is refused.
  EXPECT_TRUE(strand->post([] { throw std::runtime_error("a task's own failure"); }));
  EXPECT_TRUE(strand->post([&] { ++ran; }));
  EXPECT_TRUE(strand->post([&] { ++ran; }));
  EXPECT_FALSE(strand->post([&] { ran += 100; }));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  auto limit = std::chrono::steady_clock::now() + 5s;
  while (!strand->idle() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(strand->post([&] { ++ran; }));
  while (ran.load() < 3 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 3);
}

// A task posted while a worker spins is not signalled: the spinner must take it.
// Posted at gaps around the spin's length, some tasks land just as the spinner
// gives up and goes to sleep, which is where a lost task would hide.
TEST(TaskGate, RunsAFewAtOnceRefusesPastItsBoundAndLeavesThePoolToOthers) {
  WorkerPool pool(4, 4, 0);
  auto gate = std::make_shared<TaskGate>(pool, 2, 3);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, most{0}, done{0};
  std::vector<int> finished;
  auto blocked = [&](int n) {
    return [&, n] {
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      finished.push_back(n);
      --running;
      ++done;
    };
  };
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(gate->post(blocked(n))) << n;
  EXPECT_FALSE(gate->post(blocked(5))) << "two run and three wait: the sixth is refused";
  // The gate's tasks hold two of the four workers; others still get theirs.
  std::atomic<bool> other{false};
  pool.spawn([&] { other = true; });
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !other && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(other.load());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       done < 5 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(most.load(), 2);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !gate->idle() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gate->idle());
  EXPECT_TRUE(gate->post([] { throw 1; }));  // a failing task leaves the gate working
  std::atomic<bool> after{false};
  EXPECT_TRUE(gate->post([&] { after = true; }));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !after && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(after.load());
}

// Waits up to 10 s for `done`; true when it came.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (done()) return true;
  }
  return done();
}

// A task that waits on something slow inside a BlockingWait holds neither its gate's
// other tasks nor the pool's workers; past kMaxLentPlaces such waits, a wait holds its
// worker as any work does; and once the waits end the pool is its own size again.
TEST(BlockingWait, AWaitLeavesItsGatePlaceAndItsWorkerUpToTheBound) {
  WorkerPool pool(1, 1, 0);
  auto gate = std::make_shared<TaskGate>(pool, 1, 1000);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  auto slow = [&] {
    BlockingWait wait;
    ++waiting;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  ASSERT_TRUE(gate->post(slow));
  ASSERT_TRUE(eventually([&] { return waiting == 1; }));
  // The gate's next task and somebody else's run while the first one waits, though
  // the gate lets one run at a time and the pool has one worker.
  std::atomic<int> quick{0};
  ASSERT_TRUE(gate->post([&] { ++quick; }));
  pool.spawn([&] { ++quick; });
  EXPECT_TRUE(eventually([&] { return quick == 2; }));

  // As many waits as the pool lends places to, and more: those past the bound hold
  // their worker and their gate's place.
  const int more = static_cast<int>(kMaxLentPlaces) + 3;
  for (int i = 0; i < more; ++i) ASSERT_TRUE(gate->post(slow));
  EXPECT_TRUE(eventually([&] { return waiting == static_cast<int>(kMaxLentPlaces) + 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waiting.load(), static_cast<int>(kMaxLentPlaces) + 1);
  std::atomic<bool> held{true};
  pool.spawn([&] { held = false; });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(held.load()) << "the only worker that is no waiter's is taken";

  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return waiting == more + 1 && !held && gate->idle(); }));
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 1; }));

  // The gate runs one task at a time again.
  std::atomic<int> running{0}, most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(gate->post([&] {
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    }));
  }
  EXPECT_TRUE(eventually([&] { return done == 20; }));
  EXPECT_EQ(most.load(), 1);
}

TEST(BlockingWait, OutsideAPoolItDoesNothing) {
  BlockingWait wait;
  WorkerPool pool(1, 1, 0);
  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(WorkerPool, ASpinningWorkerLeavesNoTaskBehind) {
  for (std::size_t workers : {1u, 3u}) {
    constexpr int kSpinUs = 200;
    WorkerPool pool(workers, workers, 0, kSpinUs);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> gap_us(0, 2 * kSpinUs);
    std::mutex m;
    std::condition_variable cv;
    int ran = 0, posted = 0;
    for (int i = 0; i < 1500; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
      // One or two at a time: a second task while one spinner waits needs a wake-up.
      for (int k = 0; k <= i % 2; ++k) {
        ++posted;
        pool.spawn([&] {
          std::lock_guard lock(m);
          ++ran;
          cv.notify_all();
        });
      }
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return ran == posted; }))
          << "a task posted in round " << i << " to a pool of " << workers << " never ran";
    }
  }
}

}  // namespace
}  // namespace zorva::platform
