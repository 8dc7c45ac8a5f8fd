// Command access control: label globs, URL patterns, the resolved access table
// and the call check, and the build-time generator's refusal of bad input.
#include "shell/access.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "main/app_context.hpp"
#include "platform/glob.hpp"
#include "platform/url.hpp"
#include "platform/url_pattern.hpp"

namespace zorva::shell {
namespace {

namespace fs = std::filesystem;
using platform::GlobPattern;
using platform::Url;
using platform::UrlPattern;

// Builds the exact refusal text that check_command_access is expected to return for a key. Every
// refused case compares the error with this whole string, not a fragment, so any change to the
// check's wording fails them all. For example, refusal("zorva_nope") gives "Command zorva_nope not
// allowed by ACL".
std::string refusal(const std::string& key) {
  return "Command " + key + " not allowed by ACL";
}

// Builds the application's table once, on the first call, and every test shares that one instance.
// check_command_access returns pointers to entries inside the table, and the static storage keeps
// them valid for the whole run.
const AccessTable& app_table() {
  static const AccessTable table = app_access_table();
  return table;
}

// ------------------------------------------------------------------ globs

struct GlobCase {
  const char* pattern;
  const char* text;
  // Whether the whole text is expected to match. Each case also checks that text() returns the
  // pattern exactly as it was given.
  bool matches;
};

// Only '*' is special, it can stand for any run of characters including none, and the match covers
// the whole text with case counted. In "*abab*" against "abaabab", the first try from index 0
// fails at index 3, and the only occurrence starts at that same index 3. A matcher that resumes
// after the failing character therefore misses it. In "ab*ba" against "aba", the head and tail
// would need at least four characters, so three is too few.
TEST(GlobPattern, MatchesWholeLabelsWithStarsOnly) {
  const GlobCase cases[] = {
      {"chat-*", "chat-4100-abc", true},
      {"chat-*", "chat-", true},  // the star may stand for nothing
      {"chat-*", "chatx", false},
      {"chat-*", "chat", false},
      {"chat-*", "Chat-1", false},  // case counts
      {"chat-*", "xchat-1", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "", false},
      {"zorva-*", "zorva-3", true},
      {"terminal-*", "terminal-7", true},
      {"terminal-*", "terminal", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"", "", true},
      {"", "a", false},
      {"a**b", "ab", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "acb", false},
      {"a*b*c", "abcd", false},
      {"*aab", "aaab", true},
      {"*abab*", "abaabab", true},  // the scan must not skip the overlap
      {"*abab*", "abaaba", false},
      {"*aab*", "aaab", true},  // a restart inside a partial match
      {"x*abcabd*y", "xabcabcabdy", true},
      {"x*abcabd*y", "xabcabcabey", false},
      {"ab*ba", "aba", false},  // head and tail may not share a character
      {"ab*ba", "abba", true},
      {"?", "?", true},  // only the star is special
      {"?", "a", false},
      {"[a]", "a", false},
      {"*.*", "a.b", true},
      {"*.*", "ab", false},
  };
  // SCOPED_TRACE names the failing pair in the report. EXPECT rather than ASSERT lets every case
  // run even after one fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
    GlobPattern glob(c.pattern);
    EXPECT_EQ(glob.matches(c.text), c.matches);
    // The resolved-table test relies on this round trip, because it compares globs through
    // texts_of.
    EXPECT_EQ(glob.text(), c.pattern);
  }
}

// The pattern has forty stars, so a matcher that tries every way to split the text among them
// takes exponential time. The test sets no time limit of its own, so a slow matcher shows up as a
// run that does not end in practice rather than as a failure.
TEST(GlobPattern, ManyStarsOnALongTextDoNotBacktrack) {
  // A pattern a backtracking matcher takes exponential time over.
  std::string pattern;
  // After this loop and the next line, the pattern is "a*a*…a*b": 40 pairs plus the final 'b', 81
  // characters in all.
  for (int i = 0; i < 40; ++i) pattern += "a*";
  pattern += "b";
  // The miss text has no 'b', so the final literal can never match. The hit text adds one 'b' at
  // the very end, which also forces the tail to line up with the last character.
  const std::string miss(200000, 'a');
  const std::string hit = miss + "b";
  GlobPattern glob(pattern);
  EXPECT_FALSE(glob.matches(miss));
  EXPECT_TRUE(glob.matches(hit));
}

// ------------------------------------------------------------------ URL patterns

UrlPattern compiled(const std::string& text) {
  // If compiling fails, the helper records a non-fatal failure and returns a fallback pattern
  // whose scheme and host appear in none of the cases. The calling loop then goes on with the next
  // case instead of stopping.
  auto pattern = UrlPattern::compile(text);
  if (!pattern.ok()) {
    ADD_FAILURE() << text << ": " << pattern.error();
    return *UrlPattern::compile("none://never.invalid/never");
  }
  return *pattern;
}

// This is the pattern that the resolved table gives to every remote entry, as the ExpectedEntry
// for app_remote below shows. Only the port is a wildcard. Path, query and fragment stay unset,
// and the match cases show that an unset part puts no limit on the address.
TEST(UrlPattern, CompanionPatternComponents) {
  UrlPattern p = compiled("http://127.0.0.1:*");
  EXPECT_EQ(p.text(), "http://127.0.0.1:*");
  EXPECT_EQ(p.scheme(), "http");
  EXPECT_EQ(p.host(), "127.0.0.1");
  EXPECT_TRUE(p.any_port());
  EXPECT_EQ(p.path(), std::nullopt);
  EXPECT_EQ(p.query(), std::nullopt);
  EXPECT_EQ(p.fragment(), std::nullopt);
}

struct UrlCase {
  const char* pattern;
  const char* address;
  bool matches;
};

TEST(UrlPattern, MatchesAddressesComponentByComponent) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:*", "http://127.0.0.1/", true},  // no port at all
      {"http://127.0.0.1:*", "http://127.0.0.1", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:4100/", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:80/", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:65535/salas", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:4100/x?y#z", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:4100/salas?pane=split&chat=7#end", true},
      {"http://127.0.0.1:*", "http://2130706433:4100/",
       true},  // the same host, written as one number
      {"http://127.0.0.1:*", "https://127.0.0.1:4100/", false},
      {"http://127.0.0.1:*", "https://127.0.0.1/", false},
      {"http://127.0.0.1:*", "ws://127.0.0.1:4100/", false},
      {"http://127.0.0.1:*", "http://127.0.0.2:4100/", false},
      {"http://127.0.0.1:*", "http://localhost:4100/", false},
      {"http://127.0.0.1:*", "http://127.0.0.1.nip.io:4100/", false},
      {"http://127.0.0.1:*", "zorva://localhost/terminal.html", false},
      {"http://127.0.0.1:4100", "http://127.0.0.1:4100/a", true},
      {"http://127.0.0.1:4100", "http://127.0.0.1:4101/a", false},
      {"http://127.0.0.1:4100", "http://127.0.0.1/a", false},
      {"http://127.0.0.1", "http://127.0.0.1/", true},
      {"http://127.0.0.1", "http://127.0.0.1:80/", true},  // the default port is no port
      {"http://127.0.0.1", "http://127.0.0.1:4100/", false},
      {"http://127.0.0.1:80", "http://127.0.0.1/", true},
      {"http://h/a/b", "http://h/a/b", true},
      {"http://h/a/b", "http://h/a/./b", true},
      {"http://h/a/b", "http://h/a/b?q#f", true},
      {"http://h/a/b", "http://h/a/b/", false},
      {"http://h/a/b", "http://h/a", false},
      {"http://h/*", "http://h/any/path", true},
      {"http://h/", "http://h/any/path", true},
      {"http://h/?q=1", "http://h/x?q=1", true},
      {"http://h/?q=1", "http://h/x?q=2", false},
      {"http://h/?q=1", "http://h/x", false},
      {"http://h/?", "http://h/x?anything", true},
      {"http://h/#top", "http://h/x#top", true},
      {"http://h/#top", "http://h/x#bottom", false},
      {"http://h/#top", "http://h/x", false},
      {"http://h/#", "http://h/x#bottom", true},
      {"*://h", "https://h/", true},
      {"*://h", "http://h:8080/", false},
      {"http://*:*", "http://a.example:1/", true},
      {"http://*:*", "https://a.example/", false},
      {"HTTP://Host.Example:*", "http://host.example/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.address);
    UrlPattern pattern = compiled(c.pattern);
    auto url = Url::parse(c.address);
    // Every address in the table must parse. A parse failure stops the test, because without a
    // parsed address the match result would mean nothing.
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(pattern.matches(*url), c.matches);
  }
}

struct BadPattern {
  const char* pattern;
  // A fragment that the error text must contain, not the whole message.
  const char* reason;
};

// Each error must quote the pattern as URL pattern "<text>" and contain the reason fragment. Both
// checks use find, so the message may carry more text around them.
TEST(UrlPattern, RefusesMalformedPatternsWithAClearText) {
  const BadPattern cases[] = {
      {"127.0.0.1:*", "does not start with a scheme followed by \"://\""},
      {"http:127.0.0.1", "does not start with a scheme followed by \"://\""},
      {"ht tp://h/", "invalid scheme"},
      {"1http://h/", "invalid scheme"},
      {"http://:*", "has no host"},
      {"http:///x", "has no host"},
      {"http://127.0.0.*:*", "\"*\" inside a component"},
      {"http://h:8*", "\"*\" inside a component"},
      {"http://h/a*", "\"*\" inside a component"},
      {"http://h/?x*", "\"*\" inside a component"},
      {"http://h/#*x", "\"*\" inside a component"},
      {"http://h:x", "invalid port number"},
      {"http://h:99999", "invalid port number"},
      {"http://user@h/", "user name or password"},
      {"http://[::1/", "unclosed \"[\""},
      {"http://[::1]x/", "text after its host"},
      {"http://999.0.0.1:*", "invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_FALSE(pattern.ok());
    EXPECT_NE(pattern.error().find("URL pattern \"" + std::string(c.pattern) + "\""),
              std::string::npos)
        << pattern.error();
    EXPECT_NE(pattern.error().find(c.reason), std::string::npos) << pattern.error();
  }
}

// ------------------------------------------------------------------ origins

TEST(AccessOrigin, OwnSchemeAndHostAreLocal) {
  struct Case {
    const char* address;
    bool local;
    // Whether url() is expected to hold a parsed address. It is checked only for origins that are
    // not local.
    bool parses;
  };
  const Case cases[] = {
      {"zorva://localhost/terminal.html", true, true},
      {"zorva://localhost/index.html?x#y", true, true},
      {"zorva://localhost", true, true},
      {"zorva://elsewhere/terminal.html", false, true},
      {"http://localhost/terminal.html", false, true},
      {"http://127.0.0.1:4100/", false, true},
      {"about:blank", false, true},
      {"not an address", false, false},
      {"", false, false},
  };
  // Only the zorva scheme with host localhost counts as local, whatever the path, query or
  // fragment. An origin that is not local keeps its address text exactly as given, even when the
  // text does not parse, as with "" and "not an address".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    CallOrigin origin = call_origin_of(c.address);
    EXPECT_EQ(origin.is_local(), c.local);
    if (!c.local) {
      EXPECT_EQ(origin.address(), c.address);
      EXPECT_EQ(origin.url().has_value(), c.parses);
    }
  }
}

// ------------------------------------------------------------------ the call matrix

// Who the application grants each of its commands to, written out by hand.
enum Grant { kAppWindows = 1, kTerminalWindows = 2 };

// A hand-written list of what the application grants, kept apart from the generated table so that
// the two can be checked against each other. std::map keeps the keys in sorted order. The manifest
// test below builds its expected order of permission identifiers from that order.
const std::map<std::string, int>& app_grants() {
  static const std::map<std::string, int> grants = {
      {"zorva_browser_bounds", kAppWindows},
      {"zorva_browser_close", kAppWindows},
      {"zorva_browser_go", kAppWindows},
      {"zorva_browser_hide", kAppWindows},
      {"zorva_browser_open", kAppWindows},
      {"zorva_browser_read", kAppWindows},
      {"zorva_browser_snapshot", kAppWindows},
      {"zorva_browser_watch", kAppWindows},
      {"zorva_conversation_beside", kAppWindows},
      {"zorva_notify", kAppWindows},
      {"zorva_notify_permission", kAppWindows},
      {"zorva_notify_request", kAppWindows},
      {"zorva_notify_settings", kAppWindows},
      {"zorva_open", kAppWindows},
      {"zorva_open_conversation", kAppWindows},
      {"zorva_term_attach", kAppWindows | kTerminalWindows},
      {"zorva_term_close", kAppWindows | kTerminalWindows},
      {"zorva_term_dock", kAppWindows | kTerminalWindows},
      {"zorva_term_input", kAppWindows | kTerminalWindows},
      {"zorva_term_list", kAppWindows},
      {"zorva_term_look_get", kTerminalWindows},
      {"zorva_term_look_set", kAppWindows},
      {"zorva_term_open", kAppWindows},
      {"zorva_term_outside", kAppWindows | kTerminalWindows},
      {"zorva_term_outside_name", kAppWindows | kTerminalWindows},
      {"zorva_term_popout", kAppWindows},
      {"zorva_term_resize", kAppWindows | kTerminalWindows},
      {"zorva_window_scheme", kAppWindows},
  };
  return grants;
}

struct Caller {
  const char* webview;
  const char* window;
  bool app_window;
  // The two flags say which label family the caller belongs to. No caller is in both families, so
  // no call gets more than one admitting entry in the matrix below.
  bool terminal_window;
};

// "chat-" counts as an app window because the star in "chat-*" may stand for nothing. "chatx" does
// not count, because it lacks the dash. "splash" is in neither family, so every application
// command refuses it.
const Caller kCallers[] = {
    {"main", "main", true, false},
    {"zorva-3", "zorva-3", true, false},
    {"chat-4100-abc", "chat-4100-abc", true, false},
    {"chat-", "chat-", true, false},
    {"chatx", "chatx", false, false},
    {"splash", "splash", false, false},
    {"terminal-7", "terminal-7", false, true},
    // A browser-panel tab inside "main" passes on its window's label; the
    // application's own guard turns it away after this check.
    {"browser-main-1", "main", true, false},
};

struct Page {
  const char* address;
  bool local;
  bool companion;  // an http page on 127.0.0.1
};

const Page kPages[] = {
    {"zorva://localhost/terminal.html", true, false}, {"http://127.0.0.1:4100/x?y#z", false, true},
    {"http://localhost:4100/", false, false},         {"https://127.0.0.1:4100/", false, false},
    {"http://127.0.0.2:4100/", false, false},
};

TEST(AccessCheck, ApplicationCommandsByWindowAndOrigin) {
  // This keeps the matrix from passing over a list that has silently shrunk. There are 20 app-only
  // commands, 7 granted to both families and 1 for terminals only, which makes 28.
  ASSERT_EQ(app_grants().size(), 28u);
  for (const auto& [command, grant] : app_grants()) {
    for (const Caller& caller : kCallers) {
      for (const Page& page : kPages) {
        SCOPED_TRACE(command + " from " + caller.webview + " in " + caller.window + " at " +
                     page.address);
        // The count of entries expected to admit the call. App grants cover local and companion
        // pages. Terminal grants cover local pages only, so a terminal window on the companion
        // page is refused.
        std::size_t expected = 0;
        if ((grant & kAppWindows) && caller.app_window && (page.local || page.companion))
          ++expected;
        if ((grant & kTerminalWindows) && caller.terminal_window && page.local) ++expected;

        auto access = check_command_access(app_table(), command, caller.webview, caller.window,
                                           call_origin_of(page.address));
        // A refused call must give exactly the refusal text, whatever the command, caller or page.
        if (expected == 0) {
          ASSERT_FALSE(access.ok());
          EXPECT_EQ(access.error(), refusal(command));
          continue;
        }
        ASSERT_TRUE(access.ok()) << access.error();
        ASSERT_EQ(access->size(), expected);
        // A local page must be admitted only through local entries, and the companion page only
        // through remote ones.
        for (const ResolvedCommand* entry : *access) {
          EXPECT_EQ(entry->context.is_local(), page.local);
        }
      }
    }
  }
}

struct ShellCall {
  const char* key;
  const char* window;
  const char* address;
  // This counts the entries that are expected to admit the call. Zero means the call is refused.
  std::size_t entries;  // 0: refused
};

// Here the window label also serves as the web view label. window:toggle_maximize from terminal-7
// gets 2 entries because the resolved table lists two terminal_local entries for it. Unknown
// names, names in upper case, a name with a trailing space, the empty name and an address that
// does not parse are all refused with the same text.
TEST(AccessCheck, ShellCommandsAndUnknownNames) {
  const ShellCall cases[] = {
      {"window:toggle_maximize", "terminal-7", "zorva://localhost/terminal.html", 2},
      {"window:toggle_maximize", "splash", "zorva://localhost/index.html", 1},
      {"window:toggle_maximize", "main", "http://127.0.0.1:4100/", 1},
      {"window:toggle_maximize", "splash", "http://127.0.0.1:4100/", 0},  // splash is local only
      {"window:start_dragging", "terminal-7", "zorva://localhost/terminal.html", 1},
      {"window:start_dragging", "zorva-2", "http://127.0.0.1:4100/", 1},
      {"window:start_dragging", "splash", "zorva://localhost/index.html", 0},
      {"window:start_dragging", "terminal-7", "http://127.0.0.1:4100/", 0},
      {"window:is_maximized", "splash", "zorva://localhost/index.html", 1},
      {"window:is_maximized", "terminal-7", "zorva://localhost/terminal.html", 1},
      {"window:is_maximized", "main", "http://127.0.0.1:4100/", 0},  // no core set for app windows
      {"window:title", "main", "zorva://localhost/index.html", 0},
      {"window:title", "terminal-7", "zorva://localhost/terminal.html", 1},
      {"dialog:message", "main", "http://127.0.0.1:4100/", 0},
      {"dialog:ask", "terminal-7", "zorva://localhost/terminal.html", 0},
      {"opener:open_url", "main", "http://127.0.0.1:4100/", 0},
      {"updater:check", "main", "http://127.0.0.1:4100/", 0},
      {"updater:install", "splash", "zorva://localhost/index.html", 0},
      {"zorva_notify", "terminal-7", "zorva://localhost/terminal.html", 0},
      {"zorva_nope", "main", "http://127.0.0.1:4100/", 0},
      {"ZORVA_OPEN", "main", "http://127.0.0.1:4100/", 0},
      {"zorva_open ", "main", "http://127.0.0.1:4100/", 0},
      {"", "main", "http://127.0.0.1:4100/", 0},
      {"zorva_open", "main", "not an address", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + c.window + " at " + c.address);
    auto access =
        check_command_access(app_table(), c.key, c.window, c.window, call_origin_of(c.address));
    if (c.entries == 0) {
      ASSERT_FALSE(access.ok());
      EXPECT_EQ(access.error(), refusal(c.key));
    } else {
      ASSERT_TRUE(access.ok()) << access.error();
      EXPECT_EQ(access->size(), c.entries);
    }
  }
}

// ------------------------------------------------------------------ the resolved table

struct ExpectedEntry {
  std::vector<std::string> windows;
  // No value means a local entry. Otherwise the value is the text of the entry's URL pattern.
  std::optional<std::string> remote;  // none: local
};

// Turns globs into their texts so that a whole entry's window list can be compared with one
// EXPECT_EQ, and so that a failure prints readable strings.
std::vector<std::string> texts_of(const std::vector<GlobPattern>& globs) {
  std::vector<std::string> out;
  for (const auto& g : globs) out.push_back(g.text());
  return out;
}

// Checks the full set of keys and, for each key, its entries in table order. Both sides are
// compared as sequences of keys, so table.allowed must list its keys in the same sorted order that
// std::map gives the expected ones.
TEST(AccessTable, ResolvedEntriesPerKey) {
  const ExpectedEntry app_local{{"chat-*", "zorva-*", "main"}, std::nullopt};
  const ExpectedEntry app_remote{{"chat-*", "zorva-*", "main"}, "http://127.0.0.1:*"};
  const ExpectedEntry terminal_local{{"terminal-*"}, std::nullopt};
  const ExpectedEntry splash_local{{"splash"}, std::nullopt};

  std::map<std::string, std::vector<ExpectedEntry>> expected;
  for (const char* key : {"zorva_browser_bounds",      "zorva_browser_close",
                          "zorva_browser_go",          "zorva_browser_hide",
                          "zorva_browser_open",        "zorva_browser_read",
                          "zorva_browser_snapshot",    "zorva_browser_watch",
                          "zorva_conversation_beside", "zorva_notify",
                          "zorva_notify_permission",   "zorva_notify_request",
                          "zorva_notify_settings",     "zorva_open",
                          "zorva_open_conversation",   "zorva_term_list",
                          "zorva_term_look_set",       "zorva_term_open",
                          "zorva_term_popout",         "zorva_window_scheme"}) {
    // Each of these 20 app-only commands gets two entries: first the local one, then the remote
    // one for the companion.
    expected[key] = {app_local, app_remote};
  }
  for (const char* key : {"zorva_term_attach", "zorva_term_close", "zorva_term_dock",
                          "zorva_term_input", "zorva_term_outside", "zorva_term_outside_name",
                          "zorva_term_resize", "window:start_dragging"}) {
    // Here window:start_dragging is grouped with the terminal commands that both families may use:
    // the app's local and remote entries, then one terminal entry.
    expected[key] = {app_local, app_remote, terminal_local};
  }
  expected["zorva_term_look_get"] = {terminal_local};
  // These five entries come in this order: splash, the app's local entry, the app's remote entry,
  // and two separate terminal_local entries. That is why a terminal window on a local page gets
  // two admitting entries.
  expected["window:toggle_maximize"] = {splash_local, app_local, app_remote, terminal_local,
                                        terminal_local};
  expected["window:is_maximized"] = {splash_local, terminal_local};
  expected["window:title"] = {splash_local, terminal_local};

  const AccessTable& table = app_table();
  std::vector<std::string> keys;
  for (const auto& [key, entries] : table.allowed) keys.push_back(key);
  std::vector<std::string> expected_keys;
  for (const auto& [key, entries] : expected) expected_keys.push_back(key);
  EXPECT_EQ(keys, expected_keys);
  // The real configuration yields no denials.
  EXPECT_TRUE(table.denied.empty());

  for (const auto& [key, want] : expected) {
    SCOPED_TRACE(key);
    auto it = table.allowed.find(key);
    ASSERT_NE(it, table.allowed.end());
    const auto& got = it->second;
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("entry " + std::to_string(i));
      EXPECT_EQ(texts_of(got[i].windows), want[i].windows);
      // No entry in the real table carries web view patterns or a scope id. Only window globs and
      // origins take part.
      EXPECT_TRUE(got[i].webviews.empty());
      EXPECT_EQ(got[i].scope_id, std::nullopt);
      ASSERT_EQ(got[i].context.is_local(), !want[i].remote.has_value());
      if (want[i].remote) {
        // This dereferences without a check. It is reached only when the line above has asserted
        // that the entry is not local, so a pattern is expected here.
        const UrlPattern& pattern = *got[i].context.pattern();
        EXPECT_EQ(pattern.text(), *want[i].remote);
        EXPECT_EQ(pattern.scheme(), "http");
        EXPECT_EQ(pattern.host(), "127.0.0.1");
        EXPECT_TRUE(pattern.any_port());
        EXPECT_EQ(pattern.path(), std::nullopt);
        EXPECT_EQ(pattern.query(), std::nullopt);
        EXPECT_EQ(pattern.fragment(), std::nullopt);
      }
    }
  }
}

// The "__app__" manifest holds one allow and one deny permission for each command, 56 in all, with
// no default set, no sets and no schema. The identifier is made by cutting "zorva_" and turning
// '_' into '-'. So zorva_term_look_get gives "allow-zorva-term-look-get" and
// "deny-zorva-term-look-get". The expected order is all 28 allow identifiers in command order,
// then all 28 deny identifiers.
TEST(AccessTable, ApplicationManifestPairsAllowAndDeny) {
  const AccessTable& table = app_table();
  std::set<std::string> manifest_keys;
  for (const auto& [key, m] : table.manifests) manifest_keys.insert(key);
  EXPECT_EQ(manifest_keys,
            (std::set<std::string>{"__app__", "core", "dialog", "opener", "updater", "window"}));

  const PermissionManifest& app = table.manifests.at("__app__");
  EXPECT_FALSE(app.default_set.has_value());
  EXPECT_TRUE(app.permission_sets.empty());
  EXPECT_FALSE(app.global_scope_schema.has_value());
  ASSERT_EQ(app.permissions.size(), 56u);

  std::vector<std::string> expected_order;
  for (const char* kind : {"allow", "deny"}) {
    for (const auto& [command, grant] : app_grants()) {
      std::string rest = command.substr(std::string("zorva_").size());
      for (char& c : rest) {
        if (c == '_') c = '-';
      }
      expected_order.push_back(std::string(kind) + "-zorva-" + rest);
      const Permission& p = app.permissions.at(expected_order.back());
      SCOPED_TRACE(p.identifier);
      const std::vector<std::string> just{command};
      EXPECT_EQ(p.commands_allow, std::string(kind) == "allow" ? just : std::vector<std::string>{});
      EXPECT_EQ(p.commands_deny, std::string(kind) == "deny" ? just : std::vector<std::string>{});
      // None of these permissions carries a scope, a platform limit or a version.
      EXPECT_FALSE(p.scope_allow || p.scope_deny || p.platforms || p.version);
    }
  }
  std::vector<std::string> order;
  for (const auto& [id, p] : app.permissions) order.push_back(id);
  // Checks iteration order, not just content, so the manifest must keep the permissions in the
  // order described above.
  EXPECT_EQ(order, expected_order);
}

// Each shell manifest has a default set named "default" with an empty description, no other sets,
// and an allow and a deny permission for each command. The window default set lists three of its
// four commands and leaves out allow-start-dragging. "core" has no commands of its own, and its
// default set refers to "window:default" in another manifest.
TEST(AccessTable, ShellManifests) {
  const AccessTable& table = app_table();
  struct Expected {
    const char* key;
    std::vector<std::string> commands;
    std::vector<std::string> default_set;
  };
  const Expected cases[] = {
      {"window",
       {"start_dragging", "toggle_maximize", "is_maximized", "title"},
       {"allow-toggle-maximize", "allow-is-maximized", "allow-title"}},
      {"dialog", {"message", "ask"}, {"allow-message", "allow-ask"}},
      {"opener", {"open_url"}, {"allow-open-url"}},
      {"updater", {"check", "install"}, {"allow-check", "allow-install"}},
      {"core", {}, {"window:default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const PermissionManifest& m = table.manifests.at(c.key);
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->permissions, c.default_set);
    EXPECT_TRUE(m.permission_sets.empty());
    // Two permissions for each command, so none for "core".
    EXPECT_EQ(m.permissions.size(), 2 * c.commands.size());
    for (const std::string& command : c.commands) {
      std::string dashed = command;
      for (char& ch : dashed) {
        if (ch == '_') ch = '-';
      }
      EXPECT_EQ(m.permissions.at("allow-" + dashed).commands_allow, std::vector{command});
      EXPECT_TRUE(m.permissions.at("allow-" + dashed).commands_deny.empty());
      EXPECT_EQ(m.permissions.at("deny-" + dashed).commands_deny, std::vector{command});
      EXPECT_TRUE(m.permissions.at("deny-" + dashed).commands_allow.empty());
    }
  }
}

// ------------------------------------------------------------------ tables built by hand

const char* const kNoManifests = "{}";

TEST(AccessCheck, WebViewPatternsAndDenials) {
  const AccessEntrySource allowed[] = {
      {"k", std::nullopt, {"win-*"}, {"view-a"}},
      {"d", std::nullopt, {"*"}, {}},
      {"d", "http://127.0.0.1:*", {"*"}, {}},
  };
  const AccessEntrySource denied[] = {
      // Labels play no part in a denial: only its origin does.
      {"d", "http://127.0.0.1:*", {"nothing-matches-this"}, {}},
  };
  // kNoManifests is "{}", an empty object of manifests, which the compiler accepts. Each array
  // goes in as given, in order.
  auto table = compile_access_table(AccessTableSource{kNoManifests, allowed, denied});
  ASSERT_TRUE(table.ok()) << table.error();

  struct Case {
    const char* key;
    const char* webview;
    const char* window;
    const char* address;
    bool admitted;
  };
  const Case cases[] = {
      {"k", "view-a", "other", "zorva://localhost/x", true},  // the web view's pattern
      {"k", "view-b", "win-1", "zorva://localhost/x", true},  // failing that, the window's
      {"k", "view-b", "other", "zorva://localhost/x", false},
      {"k", "view-a", "win-1", "http://127.0.0.1:1/", false},  // local entry, remote page
      {"d", "any", "any", "zorva://localhost/x", true},
      {"d", "any", "any", "http://127.0.0.1:4100/", false},  // denied
      {"d", "any", "any", "http://127.0.0.2:4100/", false},  // neither allowed nor denied
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.webview + "/" + c.window + " at " + c.address);
    auto access =
        check_command_access(*table, c.key, c.webview, c.window, call_origin_of(c.address));
    EXPECT_EQ(access.ok(), c.admitted);
    if (!access.ok()) {
      EXPECT_EQ(access.error(), refusal(c.key));
    }
  }
}

// For the call from "a-1" on a local page, entry 0 ("a-*") admits it. Entry 1 is remote and so
// does not admit a local page. Entry 2 ("*") admits it, and entry 3 ("b") does not match. So the
// result must be entries 0 and 2, in that order.
TEST(AccessCheck, AdmittingEntriesComeInTableOrder) {
  const AccessEntrySource allowed[] = {
      {"k", std::nullopt, {"a-*"}, {}},
      {"k", "http://127.0.0.1:*", {"*"}, {}},
      {"k", std::nullopt, {"*"}, {}},
      {"k", std::nullopt, {"b"}, {}},
  };
  auto table = compile_access_table(AccessTableSource{kNoManifests, allowed, {}});
  ASSERT_TRUE(table.ok()) << table.error();
  // The reference is taken from the same compiled table that is checked. The pointer comparisons
  // below then require the result to point at these very vector elements, not at copies.
  const auto& entries = table->allowed.at("k");
  auto access = check_command_access(*table, "k", "a-1", "a-1", CallOrigin::local());
  ASSERT_TRUE(access.ok()) << access.error();
  ASSERT_EQ(access->size(), 2u);
  EXPECT_EQ((*access)[0], &entries[0]);
  EXPECT_EQ((*access)[1], &entries[2]);
}

// Faulty data must fail at compile time, not at call time. A bad URL pattern must be reported with
// both its key and its text, and an entry with no window and no web view labels must name its key.
// Three manifest texts must each be refused with an error that mentions "permission manifests": an
// empty text, a JSON array, and an object whose one manifest holds an object for permissions.
TEST(AccessTable, BadCompiledInDataIsRefusedWithItsReason) {
  const AccessEntrySource bad_pattern[] = {{"zorva_open", "http://127.0.0.*:*", {"main"}, {}}};
  auto table = compile_access_table(AccessTableSource{kNoManifests, bad_pattern, {}});
  ASSERT_FALSE(table.ok());
  EXPECT_NE(table.error().find("zorva_open"), std::string::npos) << table.error();
  EXPECT_NE(table.error().find("http://127.0.0.*:*"), std::string::npos) << table.error();

  const AccessEntrySource no_labels[] = {{"zorva_open", std::nullopt, {}, {}}};
  table = compile_access_table(AccessTableSource{kNoManifests, no_labels, {}});
  ASSERT_FALSE(table.ok());
  EXPECT_NE(table.error().find("zorva_open"), std::string::npos) << table.error();

  for (const char* manifests : {"", "[1]", "{\"m\":{\"permissions\":{}}}"}) {
    SCOPED_TRACE(manifests);
    table = compile_access_table(AccessTableSource{manifests, {}, {}});
    ASSERT_FALSE(table.ok());
    EXPECT_NE(table.error().find("permission manifests"), std::string::npos) << table.error();
  }
}

// ------------------------------------------------------------------ the generator

fs::path source_root() {
  // Goes up two folders from ZORVA_TEST_FIXTURES. The tool and configuration paths below are built
  // from this root, so they hold only while the fixtures folder lies two levels below it.
  return fs::path(ZORVA_TEST_FIXTURES).parent_path().parent_path();
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a writable
    // std::string and not a literal. The folder is created with owner-only permissions.
    std::string templ = (fs::temp_directory_path() / "zorva-access-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Copying is deleted, so two objects never own the same folder and both try to remove it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Text mode with truncation, so each call replaces any earlier content of the file.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

struct RunResult {
  int exit_code;
  std::string output;
};

// Wraps the path in single quotes so that popen's shell takes spaces and other characters
// literally. A single quote cannot appear inside such quoting, so a path containing one is refused
// with an exception instead.
std::string quoted(const fs::path& p) {
  const std::string s = p.string();
  if (s.find('\'') != std::string::npos) throw std::runtime_error("path with a quote: " + s);
  return "'" + s + "'";
}

// Runs the generator with the real configuration, each part replaceable.
struct GeneratorInput {
  fs::path app;
  std::vector<fs::path> shell;
  // Capability files in the order they are passed. Index 1 is app-windows, which the failure tests
  // swap out.
  std::vector<fs::path> capabilities;

  // The same five shell manifests and three capabilities every time, in a fixed order. The tests
  // depend on app-windows sitting at index 1.
  static GeneratorInput real() {
    const fs::path config = source_root() / "config";
    GeneratorInput in;
    in.app = config / "permissions" / "app.json";
    for (const char* m : {"core", "dialog", "opener", "updater", "window"}) {
      in.shell.push_back(config / "permissions" / "shell" / (std::string(m) + ".json"));
    }
    for (const char* c : {"splash-window", "app-windows", "terminal-windows"}) {
      in.capabilities.push_back(config / "capabilities" / (std::string(c) + ".json"));
    }
    return in;
  }
};

// The command line is python3, the script, the output path, then --app, then --shell with each
// manifest, then --capability with each file. "2>&1" merges error output into the pipe, so output
// holds everything the tool printed. pclose returns a wait status, and a run that did not exit
// normally is reported as -1.
RunResult run_generator(const GeneratorInput& in, const fs::path& out) {
  std::string cmd = "python3 " + quoted(source_root() / "tools" / "gen_access.py") + " " +
                    quoted(out) + " --app " + quoted(in.app) + " --shell";
  for (const auto& p : in.shell) cmd += " " + quoted(p);
  cmd += " --capability";
  for (const auto& p : in.capabilities) cmd += " " + quoted(p);
  cmd += " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start: " + cmd);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(AccessGenerator, ResolvesTheRealConfiguration) {
  TempFolder tmp;
  const fs::path out = tmp.path() / "access_table.cpp";
  RunResult run = run_generator(GeneratorInput::real(), out);
  // The shell exits with 127 when it cannot find the command, so a missing python3 is reported as
  // such and not as a generator failure.
  ASSERT_NE(run.exit_code, 127) << "python3 is needed to run tools/gen_access.py: " << run.output;
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a spot check of the generated source: the quoted key and the quoted remote pattern must
  // appear as literals.
  EXPECT_NE(text.find("\"window:toggle_maximize\""), std::string::npos);
  EXPECT_NE(text.find("\"http://127.0.0.1:*\""), std::string::npos);
}

struct BrokenCase {
  const char* name;
  // Which input the broken file stands in for: "capability" (replacing
  // app-windows), "shell" (added) or "app" (replacing the app manifest).
  const char* replaces;
  const char* text;
  // A fragment that the generator's output must contain.
  const char* message;
};

// Fields that every broken capability case shares, valid for both local and companion pages. The
// text ends in a comma and space so that a permissions field can follow directly, and each case
// then differs only in its permissions part.
const char* const kCapabilityTail =
    R"("windows": ["main"], "local": true, "remote_urls": ["http://127.0.0.1:*"], )";

TEST(AccessGenerator, RefusesBrokenConfigurationWithAClearMessage) {
  // This keeps the identifier of the file it replaces, so that these cases do not also set off the
  // check for a duplicate identifier.
  const std::string cap_head = std::string(R"({"identifier": "app-windows", )") + kCapabilityTail;
  const std::string unknown_ref = cap_head + R"("permissions": ["allow-zorva-fly"]})";
  const std::string unknown_manifest = cap_head + R"("permissions": ["windows:allow-title"]})";
  const std::string unknown_shell_perm = cap_head + R"("permissions": ["window:allow-fly"]})";
  const std::string deny = cap_head + R"("permissions": ["deny-zorva-open"]})";
  const std::string bad_url =
      R"({"identifier": "app-windows", "windows": ["main"], "local": true,
          "remote_urls": ["http://127.0.0.*:*"], "permissions": ["allow-zorva-open"]})";
  const std::string bad_ipv4 =
      R"({"identifier": "app-windows", "windows": ["main"], "local": true,
          "remote_urls": ["http://127.0.0.256:*"], "permissions": ["allow-zorva-open"]})";
  const std::string no_scheme =
      R"({"identifier": "app-windows", "windows": ["main"], "local": false,
          "remote_urls": ["127.0.0.1:*"], "permissions": ["allow-zorva-open"]})";
  const std::string empty_label =
      R"({"identifier": "app-windows", "windows": [""], "local": true,
          "permissions": ["allow-zorva-open"]})";
  // The real splash-window file stays in the list, so this file's identifier appears a second
  // time.
  const std::string same_id =
      R"({"identifier": "splash-window", "windows": ["main"], "local": true,
          "permissions": ["allow-zorva-open"]})";
  // The misspelt key must be reported as a missing "permissions" field. The test checks only that
  // fragment.
  const std::string typo_field = cap_head + R"("permisions": ["allow-zorva-open"]})";
  const std::string extra_field =
      cap_head + R"("permissions": ["allow-zorva-open"], "platform": ["linux"]})";
  // With local false and no remote_urls, the capability admits no page at all, which must be
  // refused.
  const std::string nowhere =
      R"({"identifier": "app-windows", "windows": ["main"], "local": false,
          "permissions": ["allow-zorva-open"]})";
  const std::string dup_perm =
      R"({"permissions": [
            {"identifier": "allow-go", "commands": {"allow": ["go"]}},
            {"identifier": "allow-go", "commands": {"allow": ["go_on"]}}]})";
  // Set "one" includes "two", and "two" includes "one", so following the references never ends.
  const std::string cycle =
      R"({"permissions": [{"identifier": "allow-go", "commands": {"allow": ["go"]}}],
          "sets": [{"identifier": "one", "permissions": ["two"]},
                   {"identifier": "two", "permissions": ["one"]}]})";
  const std::string set_unknown =
      R"({"permissions": [], "default_set": {"permissions": ["allow-nothing"]}})";
  // A key that appears twice in one object must be refused, not settled by silently keeping one of
  // the values.
  const std::string dup_key = R"({"permissions": [], "permissions": []})";

  const BrokenCase cases[] = {
      {"unknown app permission", "capability", unknown_ref.c_str(),
       "\"allow-zorva-fly\" names no permission or set"},
      {"unknown manifest", "capability", unknown_manifest.c_str(),
       "names no known manifest \"windows\""},
      {"unknown shell permission", "capability", unknown_shell_perm.c_str(),
       "\"window:allow-fly\" names no permission or set of manifest \"window\""},
      {"deny granted", "capability", deny.c_str(),
       "grants the deny permission \"deny-zorva-open\""},
      {"malformed URL pattern", "capability", bad_url.c_str(), "\"*\" inside a component"},
      {"URL pattern with a bad address", "capability", bad_ipv4.c_str(), "out of range"},
      {"URL pattern without scheme", "capability", no_scheme.c_str(),
       "does not start with a scheme"},
      {"empty label pattern", "capability", empty_label.c_str(), "label pattern"},
      {"duplicate capability", "capability", same_id.c_str(),
       "capability identifier \"splash-window\" is used twice"},
      {"misspelt field", "capability", typo_field.c_str(), "lacks the field \"permissions\""},
      {"unknown field", "capability", extra_field.c_str(), "unknown field \"platform\""},
      {"capability for no page", "capability", nowhere.c_str(), "is for no page"},
      {"duplicate permission", "shell", dup_perm.c_str(),
       "permission identifier \"allow-go\" is used twice"},
      {"set cycle", "shell", cycle.c_str(), "cycle"},
      {"unknown reference in a set", "shell", set_unknown.c_str(),
       "\"allow-nothing\" names no permission or set"},
      {"duplicate JSON key", "app", dup_key.c_str(), "\"permissions\" appears twice"},
      {"not JSON", "app", "{\"permissions\": [", "is not valid JSON"},
  };
  // Each case gets its own temporary folder and the real input with one part changed, so cases
  // cannot affect each other. The added shell file is named mixed.json, the same name the
  // deny-through-set test uses for its "mixed" manifest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    GeneratorInput in = GeneratorInput::real();
    const std::string kind = c.replaces;
    fs::path broken = tmp.path() / (kind == "shell" ? "mixed.json" : "broken.json");
    write_file(broken, c.text);
    if (kind == "capability") {
      in.capabilities[1] = broken;
    } else if (kind == "shell") {
      in.shell.push_back(broken);
    } else {
      in.app = broken;
    }
    const fs::path out = tmp.path() / "access_table.cpp";
    RunResult run = run_generator(in, out);
    ASSERT_NE(run.exit_code, 127) << "python3 is needed to run tools/gen_access.py: " << run.output;
    // The generator must fail and start its output with "gen_access: ". It must also leave no
    // output file behind, so a build never picks up a partly written table.
    EXPECT_NE(run.exit_code, 0) << run.output;
    // rfind starting at position 0 can only find a match at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(run.output.rfind("gen_access: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(out));
  }
}

// Granting "mixed:default" brings in deny-go through the set. The generator must refuse it and
// name the set reference and the deny permission, with the manifest prefix on both. The message
// must also include the capability file's path.
TEST(AccessGenerator, RefusesADenyPermissionReachedThroughASet) {
  TempFolder tmp;
  GeneratorInput in = GeneratorInput::real();
  const fs::path manifest = tmp.path() / "mixed.json";
  write_file(manifest, R"({"permissions": [
      {"identifier": "allow-go", "commands": {"allow": ["go"]}},
      {"identifier": "deny-go", "commands": {"deny": ["go"]}}],
    "default_set": {"permissions": ["allow-go", "deny-go"]}})");
  in.shell.push_back(manifest);
  const fs::path cap = tmp.path() / "app-windows.json";
  write_file(cap, std::string(R"({"identifier": "app-windows", )") + kCapabilityTail +
                      R"("permissions": ["mixed:default"]})");
  // Replaces app-windows, at index 1, with the capability that grants the mixed default set.
  in.capabilities[1] = cap;
  RunResult run = run_generator(in, tmp.path() / "out.cpp");
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("\"mixed:default\" grants the deny permission \"mixed:deny-go\""),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(cap.string()), std::string::npos) << run.output;
}

}  // namespace
}  // namespace zorva::shell
