/*
 * Checks how a parsed URL is sorted into app addresses and into navigations that stay in the
 * window, and that window numbers are handed out one after another.
 */
#include "main/app_window.hpp"

#include <gtest/gtest.h>

namespace {

TEST(NavigationPolicy, WhatStaysAndWhatLeaves) {
  struct Case {
    const char* url;
    bool app_url;
    bool stays;
  } cases[] = {
      {"http://127.0.0.1:4100/salas", true, true},
      {"http://127.0.0.1:9/any/path?q#f", true, true},
      {"https://localhost/", true, true},
      {"http://LOCALHOST:4100/", true, true},
      {"zorva://localhost/index.html", true, true},
      {"http://127.0.0.2:4100/", false, false},
      {"http://[::1]:4100/", false, false},
      {"http://localhostx/", false, false},
      {"http://localhost.example.com/", false, false},
      {"https://example.com/", false, false},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"about:blank#top", false, false},
      {"about:config", false, false},
      {"mailto:a@b.c", false, false},
  };
  // Each row must parse first. The about: rows show that a URL can stay without being an app URL,
  // and about:blank#top shows that a fragment alone turns a staying address into one that leaves.
  for (const auto& c : cases) {
    auto url = zorva::platform::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(zorva::is_app_url(*url), c.app_url) << c.url;
    EXPECT_EQ(zorva::navigation_stays(*url), c.stays) << c.url;
  }
}

TEST(WindowNumbers, CountUpFromOneAndNeverRepeat) {
  auto a = zorva::next_window_number();
  auto b = zorva::next_window_number();
  // The two numbers are only consecutive if nothing else in the process draws a number between the
  // two calls.
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
}

}  // namespace
