// The browser panel's shared operations: the caller test, tab labels, the output
// line, the reading queries, the reply wait across threads and the watcher table.
#include "main/browser_panel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zorva::BrowserReply;

// In these rows a label is refused exactly when it begins with the lowercase "browser-", even when
// nothing follows the dash. The refusal is always "No.". A missing dash, other letter case or the
// prefix not at the start all pass with no value.
TEST(BrowserPanel, RefusesOnlyTabWebViews) {
  struct Case {
    const char* label;
    bool refused;
  } cases[] = {
      {"browser-main-1", true}, {"browser-", true},    {"browser-zorva-2-abc", true},
      {"browser", false},       {"Browser-x", false},  {"main", false},
      {"zorva-1", false},       {"xbrowser-1", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto no = zorva::refuse_browser_caller(c.label);
    EXPECT_EQ(no.has_value(), c.refused) << c.label;
    if (no) {
      EXPECT_EQ(*no, "No.");
    }
  }
}

// A tab id is accepted from ASCII letters and digits, from 1 to 40 of them. Empty, 41 characters,
// dash, space, underscore, newline, non-ASCII and an embedded NUL are all refused with the same
// Spanish message. The window label is copied in unchanged, dashes included.
TEST(BrowserPanel, TabLabelsFromValidTabIdsOnly) {
  std::string forty(40, 'a');
  // forty is 39 'a' and a final '9', the 40-character maximum; forty + "a" is one character too
  // many.
  forty[39] = '9';
  struct Case {
    std::string window;
    std::string tab;
    std::optional<std::string> label;
  } cases[] = {
      {"main", "1", "browser-main-1"},
      {"main", "abcXYZ09", "browser-main-abcXYZ09"},
      {"zorva-3", "t", "browser-zorva-3-t"},
      {"chat-4100-ab", "Q", "browser-chat-4100-ab-Q"},
      {"main", forty, "browser-main-" + forty},
      {"main", "", std::nullopt},
      {"main", forty + "a", std::nullopt},
      {"main", "a-b", std::nullopt},
      {"main", "a b", std::nullopt},
      {"main", "a_b", std::nullopt},
      {"main", "tab\n", std::nullopt},
      {"main", "ñ", std::nullopt},
      {"main", std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto label = zorva::browser_tab_label(c.window, c.tab);
    if (c.label) {
      ASSERT_TRUE(label) << c.tab;
      EXPECT_EQ(*label, *c.label);
    } else {
      ASSERT_FALSE(label) << c.tab;
      EXPECT_EQ(label.error(), "Esa pestaña no existe.");
    }
  }
}

// A missing url gives the "su pestaña" wording. Given values go in as they are, so empty ones
// leave a double space. The long url is 9 + 1014 + 4 = 1027 bytes. A cut at 1024 would split the
// first two-byte é, so it keeps 1023 bytes and adds the ellipsis. The 5000-byte tab keeps 1024.
TEST(BrowserPanel, OpenLine) {
  EXPECT_EQ(zorva::browser_open_line(std::nullopt, "t1", zorva::kBrowserOpenOnLinux),
            "ZORVA app: el navegador no pudo abrir su pestaña en t1: En Linux el navegador del "
            "proyecto es el de ZORVA.\n");
  EXPECT_EQ(zorva::browser_open_line("http://x/", "a-b", "No."),
            "ZORVA app: el navegador no pudo abrir http://x/ en a-b: No.\n");
  EXPECT_EQ(zorva::browser_open_line("", "", "No."),
            "ZORVA app: el navegador no pudo abrir  en : No.\n");
  // What the page gives is cut to 1024 bytes, never inside a character.
  const std::string long_url = "http://x/" + std::string(1014, 'a') + "\u00e9\u00e9";
  EXPECT_EQ(zorva::browser_open_line(long_url, std::string(5000, 't'), "No."),
            "ZORVA app: el navegador no pudo abrir http://x/" + std::string(1014, 'a') + "… en " +
                std::string(1024, 't') + "…: No.\n");
}

TEST(BrowserPanel, OpenLineIsOneLineWhateverThePageSends) {
  // A page's line break, carriage return or terminal command stays inside the line.
  struct Case {
    std::optional<std::string> url;
    std::string tab;
    std::string line;
  } cases[] = {
      {std::nullopt, "t1\nZORVA app: forged", "su pestaña en t1\\nZORVA app: forged"},
      {"http://x/\r\nZORVA app: forged", "t1", "http://x/\\r\\nZORVA app: forged en t1"},
      {"\x1b]0;title\x07",
       "\xc2\x9b"
       "2J",
       "\\x1b]0;title\\x07 en \\u009b2J"},
      {"a\\nb", "t", "a\\\\nb en t"},
  };
  for (const auto& c : cases) {
    const std::string line = zorva::browser_open_line(c.url, c.tab, "No.");
    EXPECT_EQ(line, "ZORVA app: el navegador no pudo abrir " + c.line + ": No.\n");
    // The only newline is the final one and there is no carriage return, so a page value cannot
    // start a second output line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
  // The cut comes before the escapes: 1024 line breaks are 2048 bytes of escapes.
  EXPECT_EQ(
      zorva::browser_open_line(std::string(2000, '\n'), "t", "No."),
      "ZORVA app: el navegador no pudo abrir " +
          [] {
            std::string s;
            // Each of the 1024 kept line breaks shows as a backslash and an n, so the escaped text
            // runs past 1024 bytes before the ellipsis.
            for (int i = 0; i < 1024; ++i) s += "\\n";
            return s;
          }() +
          "… en t: No.\n");
}

// Only "text" and "errors" map to fixed JavaScript. "text" gives the title, the url and up to
// 20000 characters of body text. "errors" gives up to 50 entries, and splice removes them from the
// page's list, so each is reported once. Names that differ in case, by a trailing space or by a
// letter give no query.
TEST(BrowserPanel, ReadQueriesByExactName) {
  EXPECT_EQ(zorva::browser_read_query("text"),
            "JSON.stringify({ title: document.title, url: location.href, text: "
            "((document.body && document.body.innerText) || '').slice(0, 20000) })");
  EXPECT_EQ(zorva::browser_read_query("errors"),
            "JSON.stringify((window.__zorvaSeen || []).splice(0, 50))");
  for (const char* other : {"", "Text", "text ", "error", "html"}) {
    EXPECT_FALSE(zorva::browser_read_query(other)) << other;
  }
}

// The first value sent is kept and later ones are dropped. The sender is destroyed before the
// wait, yet the value is still there.
TEST(BrowserReplyWait, GivesTheFirstValueSent) {
  auto reply = BrowserReply::make();
  {
    BrowserReply::Sender sender(reply);
    sender.send(std::string("first"));
    sender.send(std::string("second"));
  }
  EXPECT_EQ(zorva::wait_browser_reply(reply), "first");
}

// A sent nullopt reads the same as no reply at all.
TEST(BrowserReplyWait, AnEmptyValueIsNothing) {
  auto reply = BrowserReply::make();
  BrowserReply::Sender(reply).send(std::nullopt);
  EXPECT_EQ(zorva::wait_browser_reply(reply), std::nullopt);
}

TEST(BrowserReplyWait, AValueFromAnotherThreadArrivesBeforeTheDeadline) {
  auto reply = BrowserReply::make();
  // The sender is moved into the thread, which sends after 50 ms, well inside the default
  // kBrowserReplyWait of 1500 ms.
  std::thread t([s = BrowserReply::Sender(reply)]() mutable {
    std::this_thread::sleep_for(50ms);
    s.send(std::string("late but in time"));
  });
  EXPECT_EQ(zorva::wait_browser_reply(reply), "late but in time");
  t.join();
}

// The thread's sender is destroyed after 20 ms without sending. The wait then returns nullopt
// instead of running to its 60 s deadline, and the 30 s bound proves it stopped early.
TEST(BrowserReplyWait, ASenderGoneWithoutAValueEndsTheWaitAtOnce) {
  auto reply = BrowserReply::make();
  std::thread t([s = BrowserReply::Sender(reply)]() mutable { std::this_thread::sleep_for(20ms); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zorva::wait_browser_reply(reply, 60s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the deadline
  t.join();
}

TEST(BrowserReplyWait, NothingOnceTheDeadlinePasses) {
  EXPECT_EQ(zorva::kBrowserReplyWait, 1500ms);
  auto reply = BrowserReply::make();
  // kept stays alive and never sends, so only the 100 ms deadline can end the wait, and the
  // elapsed time must reach it.
  BrowserReply::Sender kept(reply);  // alive, silent
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zorva::wait_browser_reply(reply, 100ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// Wraps a page link in a Channel with id `id`; the other two arguments are the same for every
// channel built here.
zorva::shell::Channel channel(std::shared_ptr<zorva::shell::PageLink> link, std::uint32_t id) {
  return zorva::shell::Channel(std::move(link), 0, id, "token");
}

// Entries are keyed by window label, so a second put for "main" replaces the first channel. The
// same link can then back a channel under another window. channel_of gives the stored channel's
// id, or nothing for a window never put.
TEST(BrowserWatchersTable, OneEntryPerWindowHoldingItsLatestChannel) {
  zorva::BrowserWatchers w;
  auto first = std::make_shared<zorva::shell::PageLink>();
  auto second = std::make_shared<zorva::shell::PageLink>();
  w.put("main", channel(first, 1));
  // Two owners: the test's pointer and the channel stored in the table.
  EXPECT_EQ(first.use_count(), 2);
  w.put("main", channel(second, 2));
  EXPECT_EQ(w.size(), 1u);
  EXPECT_EQ(w.channel_of("main"), 2u);
  // Back to one owner, so replacing the entry dropped the only other reference.
  EXPECT_EQ(first.use_count(), 1) << "the replaced channel is released";
  w.put("zorva-1", channel(first, 7));
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(w.channel_of("zorva-1"), 7u);
  EXPECT_EQ(w.channel_of("main"), 2u);
  EXPECT_EQ(w.channel_of("chat-1-a"), std::nullopt);
}

}  // namespace
