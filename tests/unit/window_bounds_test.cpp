#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "terminal/page_bounds.hpp"

// A party's allowance: a burst, then one opening for each second that passes;
// parties are apart.
TEST(WindowBounds, AllowanceIsABurstThenARatePerParty) {
  const std::string party = "http://127.0.0.1:4900";
  for (int i = 0; i < static_cast<int>(zorva::kOpeningBurst); ++i) {
    EXPECT_TRUE(zorva::take_opening(party).ok()) << i;
  }
  auto refused = zorva::take_opening(party);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), zorva::kOpeningTooFast);
  EXPECT_TRUE(zorva::take_opening("http://127.0.0.1:4901").ok()) << "another origin has its own";
  std::this_thread::sleep_for(
      std::chrono::milliseconds(static_cast<int>(zorva::kOpeningRefillMs) + 50));
  EXPECT_TRUE(zorva::take_opening(party).ok()) << "one came back";
}

// The party is the page's origin: every window of one origin, whatever its path or
// query, is one party; another port is another.
TEST(WindowBounds, ThePartyIsThePagesOrigin) {
  struct Case {
    const char* address;
    const char* party;
  } cases[] = {
      {"http://127.0.0.1:4100/salas?ficha=x", "http://127.0.0.1:4100"},
      {"http://127.0.0.1:4100/?pane=split&chat=abc#top", "http://127.0.0.1:4100"},
      {"http://127.0.0.1:4200/", "http://127.0.0.1:4200"},
      {"http://LOCALHOST:4100/", "http://localhost:4100"},
      {"https://example.com/a", "https://example.com:443"},
      {"zorva://localhost/terminal.html?id=3", "zorva://localhost"},
      {"about:blank", "about:blank"},
  };
  for (const auto& c : cases) EXPECT_EQ(zorva::page_party(c.address), c.party) << c.address;
}

// The caps follow the descriptors and the memory, whichever allows fewer windows, and
// one party never reaches the overall cap alone.
TEST(WindowBounds, CapsComeFromDescriptorsAndMemory) {
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Case {
    std::size_t limit;
    std::uint64_t memory;
    zorva::WindowCaps caps;
  } cases[] = {
      {1024, 16 * GiB, {48, 24}},       // the common desktop limit decides
      {524288, 16 * GiB, {65, 32}},     // a raised limit: the memory decides
      {524288, 8 * GiB, {32, 16}},      // 8 GiB still opens 13 conversations of one page
      {524288, 1024 * GiB, {128, 64}},  // nobody works with more
      {512, 64 * GiB, {16, 8}},         // few descriptors
      {256, 64 * GiB, {4, 2}},          // none beyond the reserve: a few still
      {524288, GiB / 2, {4, 2}},        // little memory: a few still
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorva::window_caps_for(c.limit, c.memory), c.caps) << c.limit << " " << c.memory;
    EXPECT_LT(c.caps.per_party, c.caps.overall);
  }
}

TEST(WindowBounds, WindowsThatCount) {
  for (const char* label : {"zorva-1", "chat-4100-abc", "terminal-7"})
    EXPECT_TRUE(zorva::counts_as_window(label)) << label;
  for (const char* label : {"main", "splash", "browser-main-1", "zorva"})
    EXPECT_FALSE(zorva::counts_as_window(label)) << label;
}

// Lines about one party: a burst, then one a second; each kind and party apart.
TEST(WindowBounds, LinesAreBoundedPerPartyAndKind) {
  const std::string party = "http://127.0.0.1:4950";
  EXPECT_TRUE(zorva::may_write_line("refusal", party, 1));
  EXPECT_FALSE(zorva::may_write_line("refusal", party, 1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(zorva::may_write_line("browser", party, 3)) << i;
  EXPECT_FALSE(zorva::may_write_line("browser", party, 3));
  EXPECT_TRUE(zorva::may_write_line("refusal", "http://127.0.0.1:4951", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_TRUE(zorva::may_write_line("refusal", party, 1));
  EXPECT_TRUE(zorva::may_write_line("browser", party, 3));
  EXPECT_FALSE(zorva::may_write_line("browser", party, 3));
}
