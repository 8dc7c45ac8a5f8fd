// Terminal output to real pages: real shells on real pseudo-terminals, real web
// views whose pages make channels with `new __zorvaBridge.Channel(...)` and call
// `zorva_term_attach` and `zorva_term_input` through the page bridge and the
// product's own command handler (zorva::handle_command). Checks:
//   1. a subscriber whose page is gone is dropped with the next piece of output;
//   2. after attaching again from the same web view, the replaced channel receives
//      nothing more while the shell is still writing;
//   3. what waits for a slow page stays within the reader's bound (1 MiB and one
//      piece), and the slow page still gets every byte;
//   4. a page whose script hangs does not stop another subscriber of the same
//      session from receiving every line, in order; the hung page is dropped;
//   5. a terminal window destroyed before its session is marked as in it leaves the
//      session unmarked (a solo one ends), so no session points at a window that is
//      gone.
// The pages are the application's own (index.html) in windows labelled "main",
// whose project folder is the home folder, and "terminal-<id>", which may act on its
// own session. HOME, ENV and BASH_ENV point into a temporary folder, so no login
// profile of the machine runs in the shells.
// Exit code 0 when every check passed; 1 with a line per failed check otherwise.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main_loop.hpp"
#include "session_app.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"
#include "shell_tests.hpp"
#include "terminal/sessions.hpp"
#include "terminal/terminal_windows.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace shell = zorva::shell;
using Clock = std::chrono::steady_clock;
using zorva::Result;
using zorva::testing::build_page_window;
using zorva::testing::channel_of;
using zorva::testing::joined;
using zorva::testing::subscriber_labels;

constexpr auto kWatchdog = 150s;
zorva::testing::Steps step("session_stream_test");

// The page kit's checks, and pages moved to another address.
class Driver : public zorva::testing::SessionPages {
 public:
  using SessionPages::SessionPages;

  Result<void> load(const std::string& label, const std::string& search) {
    WebKitWebView* v = view(label);
    if (!v) return zorva::make_error("no window " + label);
    std::string uri = "zorva://localhost/index.html" + search;
    webkit_web_view_load_uri(v, uri.c_str());
    return {};
  }
};

// Waits on the main loop until the session's scrollback holds the text.
bool scrollback_has(std::uint32_t id, const std::string& text, std::chrono::seconds limit = 15s) {
  return zorva::testing::run_until(
      [&] {
        auto s = zorva::lock_session(id);
        return s && (*s)->scrollback.text().find(text) != std::string::npos;
      },
      limit);
}

// Waits on the main loop until nothing sent on the channel is still on its way to
// its page.
bool settles(const shell::Channel& channel, std::chrono::seconds limit = 15s) {
  return zorva::testing::run_until([&] { return channel.backlog() == 0; }, limit);
}

// The most that waits for a channel's page while a sample runs: looked at from the
// main loop every 2 ms, between the deliveries it makes.
class BacklogSample {
 public:
  explicit BacklogSample(std::function<std::optional<shell::Channel>()> find)
      : find_(std::move(find)), source_(g_timeout_add(2, &BacklogSample::look, this)) {}
  ~BacklogSample() { stop(); }
  BacklogSample(const BacklogSample&) = delete;
  BacklogSample& operator=(const BacklogSample&) = delete;

  void stop() {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }
  std::size_t most() const { return most_; }

 private:
  static gboolean look(gpointer data) {
    auto* self = static_cast<BacklogSample*>(data);
    if (!self->channel_) self->channel_ = self->find_();
    if (self->channel_) self->most_ = std::max(self->most_, self->channel_->backlog());
    return G_SOURCE_CONTINUE;
  }

  std::function<std::optional<shell::Channel>()> find_;
  std::optional<shell::Channel> channel_;
  std::size_t most_ = 0;
  guint source_;
};

void run_checks(shell::Application& app, Driver& d) {
  step("1. a subscriber whose page is gone is dropped with the next piece");
  std::uint32_t id = d.open_in_home();
  if (!id) return;
  if (auto w = build_page_window(app, "main"); !w)
    return d.fail("the window \"main\": " + w.error());
  if (!d.page("main", "")) return;
  if (!d.attach("main", id, "gone", "keep")) return;
  d.check(subscriber_labels(id) == std::vector<std::string>{"main"}, "the page is subscribed");
  if (auto r = d.load("main", "?2"); !r) return d.fail(r.error());
  if (!d.page("main", "?2")) return;
  d.check(subscriber_labels(id).size() == 1,
          "until a piece comes, nothing has found the page gone");
  d.type("main", id, "echo MA\"\"RK1\r");
  d.check(scrollback_has(id, "MARK1"), "the shell answers");
  auto after = subscriber_labels(id);
  d.check(after.empty(),
          "after the next pieces the dead subscriber is gone; left: " + joined(after));

  step("2. after attaching again, the replaced channel receives nothing more");
  if (!d.attach("main", id, "first", "keep")) return;
  // A loop that ends by itself (an interrupt may miss a loop between two commands).
  d.type("main", id,
         "for i in $(seq 1 1500); do echo tick$i; sleep 0.003; done; echo TI\"\"CKS-DONE\r");
  if (!d.wait_until("main", "kit.chans.first.text.includes('tick20\\r')",
                    "the first channel receives ticks"))
    return;
  // The first channel, as the session holds it until the next attach replaces it.
  std::optional<shell::Channel> first_channel = channel_of(id, "main");
  if (!first_channel) return d.fail("the first channel is not subscribed");
  if (!d.attach("main", id, "second", "keep")) return;
  // What was on its way to the first channel before the attach may still land; once
  // nothing is, its count stays.
  d.check(settles(*first_channel), "what was sent to the first channel reaches its page");
  auto first_then = d.value("main", "kit.chans.first.n");
  auto second_then = d.value("main", "kit.chans.second.n");
  if (!d.wait_until("main",
                    "kit.chans.second.n > " + (second_then ? second_then->dump() : "0") + " + 2000",
                    "the second channel keeps receiving")) {
    return;
  }
  auto first_now = d.value("main", "kit.chans.first.n");
  d.check(first_then && first_now && *first_then == *first_now,
          "the replaced channel received " + (first_then ? first_then->dump() : "?") + " then " +
              (first_now ? first_now->dump() : "?") +
              " characters while the shell went on writing");
  d.check(subscriber_labels(id) == std::vector<std::string>{"main"},
          "one subscription per web view");
  if (!d.tail_gets("main", "second", "TICKS-DONE", 60s)) return d.fail("the loop of ticks ends");

  step("3. what waits for a slow page stays within the bound");
  if (!d.attach("main", id, "slow", "slow")) return;
  BacklogSample sample([id] { return channel_of(id, "main"); });
  // About 12 MB of 131-byte lines, far more than the page reads in the meantime.
  d.type("main", id, "yes \"$(printf '%0130d' 7)\" | head -n 90000; echo EN\"\"D3\r");
  bool ended = d.tail_gets("main", "slow", "END3", 60s);
  sample.stop();
  const std::size_t most = sample.most();
  d.check(ended, "the slow page gets the output's end");
  std::fprintf(stderr, "session_stream_test: most that waited for the slow page: %zu bytes\n",
               most);
  // The bound is written out here, not taken from the product: raising it is the
  // fault this check is for.
  constexpr std::size_t kBound = 1 << 20, kOnePiece = 65536 + 3;  // one read of the reader
  d.check(most <= kBound + kOnePiece, "at most 1 MiB and one piece waits for a slow page; " +
                                          std::to_string(most) + " bytes waited");
  d.check(most >= kBound / 2, "the page was slow enough to meet the bound (" +
                                  std::to_string(most) + " bytes waited at most)");
  auto received = d.value("main", "kit.chans.slow.n");
  d.check(received && received->is_number() && received->get<double>() > 90000.0 * 132,
          "the slow page received everything: " + (received ? received->dump() : received.error()));
  d.check(subscriber_labels(id) == std::vector<std::string>{"main"},
          "a slow page that keeps up stays");

  step("4. a hung page does not stop another subscriber");
  std::string own = "terminal-" + std::to_string(id);
  if (auto w = build_page_window(app, own); !w)
    return d.fail("the window \"" + own + "\": " + w.error());
  if (!d.page(own, "")) return;
  if (!d.attach("main", id, "all", "keep")) return;
  // The hanging page cannot be asked for its answer: it may hang as soon as it has it.
  if (!d.start_attach(own, id, "hang", "hang", 40s)) return;
  if (!zorva::testing::run_until([&] { return subscriber_labels(id).size() >= 2; }, 15s))
    return d.fail("the hanging page subscribes");
  // Its answer is on the way to it; the next message after that hangs it.
  d.check(d.attach_reaches(own, "hang", 15s), "the hanging page gets the answer to its attach");
  d.type("main", id, "seq 1 300000 | sed 's/^/L/'; echo DO\"\"NE4\r");
  // The hung page is waited for at most 2 s; the output takes a few more.
  auto start = Clock::now();
  bool done = d.tail_gets("main", "all", "DONE4", 25s);
  d.check(done, "the other page gets all of the output while one page hangs");
  if (done) {
    std::fprintf(stderr, "session_stream_test: the output reached the other page in %.1f s\n",
                 std::chrono::duration<double>(Clock::now() - start).count());
    auto lines = d.value("main", "kit.lines('all', 300000)");
    d.check(lines && (*lines)["count"] == 300000 && (*lines)["first_bad"] == -1,
            "every line once and in order: " + (lines ? lines->dump() : lines.error()));
  }
  d.check(subscriber_labels(id) == std::vector<std::string>{"main"},
          "the hung page was dropped; subscribers: " + joined(subscriber_labels(id)));

  step("5. a window destroyed before its session is marked");
  for (bool solo : {false, true}) {
    std::string what = solo ? "solo: " : "popout: ";
    std::uint32_t n = d.open_in_home();
    if (!n) return;
    std::string label = "terminal-" + std::to_string(n);
    auto built = zorva::build_terminal_window(app, label, n, "t", solo);
    if (!built) return d.fail(what + "the window: " + built.error());
    auto w = app.get_window(label);
    bool gone = w && w->destroy();
    d.check(gone, what + "the window is destroyed");
    bool marked = zorva::mark_session_window(app, n, label, solo);
    d.check(!marked, what + "a destroyed window is not marked");
    if (solo) {
      d.check(!zorva::find_session(n), what + "the session ended with its window");
    } else {
      auto s = zorva::lock_session(n);
      d.check(s && !(*s)->window && !(*s)->solo, what + "the session stays in its panel");
    }
  }
  {
    // The same step with the window there marks it, and its destruction clears it.
    std::uint32_t n = d.open_in_home();
    if (!n) return;
    std::string label = "terminal-" + std::to_string(n);
    auto built = zorva::build_terminal_window(app, label, n, "t", false);
    if (!built) return d.fail("the window: " + built.error());
    d.check(zorva::mark_session_window(app, n, label, false), "a window that exists is marked");
    {
      auto s = zorva::lock_session(n);
      d.check(s && (*s)->window == label, "the session is in its window");
    }
    if (auto w = app.get_window(label)) (void)w->destroy();
    auto s = zorva::lock_session(n);
    d.check(s && !(*s)->window, "its window's end takes the session back to its panel");
  }
}

}  // namespace

int run_session_stream_test() {
  zorva::testing::run_session_app(step, kWatchdog, run_checks);
}
