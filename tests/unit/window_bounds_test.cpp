#include "main/window_bounds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// A page's allowance: a burst, then one opening for each second that passes; pages
// are apart.
TEST(WindowBounds, AllowanceIsABurstThenARatePerPage) {
  for (int i = 0; i < static_cast<int>(zorva::kOpeningBurst); ++i) {
    EXPECT_TRUE(zorva::take_opening("zorva-900").ok()) << i;
  }
  auto refused = zorva::take_opening("zorva-900");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), zorva::kOpeningTooFast);
  EXPECT_TRUE(zorva::take_opening("zorva-901").ok()) << "another page has its own";
  std::this_thread::sleep_for(
      std::chrono::milliseconds(static_cast<int>(zorva::kOpeningRefillMs) + 50));
  EXPECT_TRUE(zorva::take_opening("zorva-900").ok()) << "one came back";
}
