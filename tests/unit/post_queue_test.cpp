// The main thread's queue of posted closures: one run is scheduled per batch, the
// closures run in the order they came (each posting thread's in its own order),
// and a closure that throws does not stop the ones behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/application.hpp"

namespace zorva::shell {
namespace {

TEST(PostQueue, OneRunPerBatchInPostingOrder) {
  PostQueue queue;
  std::vector<int> seen;
  EXPECT_TRUE(queue.add([&] { seen.push_back(1); })) << "the first post schedules a run";
  EXPECT_FALSE(queue.add([&] { seen.push_back(2); })) << "a run is due already";
  EXPECT_FALSE(queue.add([&] { throw std::runtime_error("a closure's own failure"); }));
  EXPECT_FALSE(queue.add([&] { throw 42; }));
  EXPECT_FALSE(queue.add([&] { seen.push_back(3); }));
  queue.run();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // Once run, the next post schedules again; a post made by a running closure
  // waits for the next run instead of being lost.
  EXPECT_TRUE(queue.add([&] {
    seen.push_back(4);
    EXPECT_TRUE(queue.add([&] { seen.push_back(5); }));
  }));
  queue.run();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  queue.run();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(PostQueue, EachThreadsPostsKeepTheirOrder) {
  PostQueue queue;
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<int>> seen(kThreads);  // touched only by run(), on this thread
  std::atomic<int> schedules{0}, finished{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (queue.add([&seen, t, i] { seen[t].push_back(i); })) ++schedules;
      }
      ++finished;
    });
  }
  while (finished.load() < kThreads) queue.run();
  for (auto& p : posters) p.join();
  queue.run();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t << " out of order";
  }
  // Batches: far fewer runs asked for than closures posted.
  EXPECT_LT(schedules.load(), kThreads * kEach);
}

}  // namespace
}  // namespace zorva::shell
