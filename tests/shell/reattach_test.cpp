// A subscription that is replaced or dropped gets nothing more: real shells on real
// pseudo-terminals, real web views whose pages make channels with
// `new __zorvaBridge.Channel(...)` and call `zorva_term_attach` and `zorva_term_input`
// through the page bridge and the product's own command handler. Checks:
//   1. a page that reads slowly attaches again from the same web view while the shell
//      floods output and its old channel has a backlog: once the new attach is
//      answered, the old channel receives nothing more, while the new one keeps
//      receiving;
//   2. a page whose script hangs is dropped from the session: what waited for it is
//      let go at once (while it still hangs), and its channel takes nothing more.
// HOME, ENV and BASH_ENV point into a temporary folder, so no login profile of the
// machine runs in the shells.
// Exit code 0 when every check passed; 1 with a line per failed check otherwise.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "main_loop.hpp"
#include "session_app.hpp"
#include "shell/application.hpp"
#include "shell_tests.hpp"

namespace {

using namespace std::chrono_literals;
namespace shell = zorva::shell;
using Clock = std::chrono::steady_clock;
using zorva::testing::build_page_window;
using zorva::testing::channel_of;
using zorva::testing::run_until;
using zorva::testing::SessionPages;
using zorva::testing::subscriber_labels;

constexpr auto kWatchdog = 150s;
constexpr auto kHang = 9000ms;  // far longer than the 2 s a session waits for a page
zorva::testing::Steps step("reattach_test");

// About 20 MB of 131-byte lines, then an end mark (typed apart, so the echo of the
// command line does not hold the mark).
std::string flood(const std::string& mark) {
  return "yes \"$(printf '%0130d' 7)\" | head -n 150000; echo " + mark.substr(0, 2) + "\"\"" +
         mark.substr(2) + "\r";
}

std::string chars(std::optional<double> n) {
  return n ? std::to_string(static_cast<long long>(*n)) : "?";
}

void replaced_while_writing(shell::Application& app, SessionPages& d) {
  step("1. a replaced channel receives nothing more once the new attach is answered");
  std::uint32_t id = d.open_in_home();
  if (!id) return;
  if (auto w = build_page_window(app, "main"); !w)
    return d.fail("the window \"main\": " + w.error());
  if (!d.page("main")) return;
  if (!d.attach("main", id, "first", "slow")) return;
  auto first = channel_of(id, "main");
  if (!first) return d.fail("the first channel is subscribed");
  if (!d.type("main", id, flood("END1"))) return;
  // The shell writes faster than the page reads: wait until much waits for it.
  bool behind = run_until([&] { return first->backlog() >= (512u << 10); }, 20s);
  d.check(behind, "the slow channel falls behind (" + std::to_string(first->backlog()) +
                      " bytes wait for it)");
  if (!behind) return;
  auto answer = d.attach("main", id, "second", "count");
  if (!answer) return;
  double first_at_answer = (*answer)["seen"].value("first", -1.0);
  double second_at_answer = (*answer)["seen"].value("second", -1.0);
  d.check(first_at_answer > 0, "the first channel had received output: " + answer->dump());
  // The shell is still writing: the new channel receives 2 MB more meanwhile.
  bool receiving =
      d.wait_until("main", "kit.chans.second.n > " + std::to_string(second_at_answer + 2e6),
                   "the new channel keeps receiving while the shell writes");
  auto first_now = d.count("main", "first");
  d.check(receiving && first_now && *first_now == first_at_answer,
          "the replaced channel had " + chars(first_at_answer) +
              " characters when the new attach was answered and " + chars(first_now) + " later");
  d.check(first->backlog() == 0, "nothing waits for the replaced channel (" +
                                     std::to_string(first->backlog()) + " bytes)");
  d.check(!first->send_text("late"), "the replaced channel takes nothing more");
  d.check(subscriber_labels(id) == std::vector<std::string>{"main"},
          "one subscription per web view");
  d.check(d.tail_gets("main", "second", "END1", 60s), "the new channel gets the output's end");
  auto first_end = d.count("main", "first");
  d.check(first_end && *first_end == first_at_answer,
          "the replaced channel still has " + chars(first_at_answer) +
              " characters at the end: " + chars(first_end));
}

void dropped_while_hung(shell::Application& app, SessionPages& d) {
  step("2. a hung page that is dropped leaves nothing waiting for it");
  std::uint32_t id = d.open_in_home();
  if (!id) return;
  std::string own = "terminal-" + std::to_string(id);
  if (auto w = build_page_window(app, own); !w)
    return d.fail("the window \"" + own + "\": " + w.error());
  if (!d.page(own)) return;
  if (!d.attach("main", id, "all", "count")) return;
  // The hanging page cannot be asked for its answer: it may hang as soon as it has it.
  if (!d.start_attach(own, id, "hang", "hang", kHang)) return;
  std::optional<shell::Channel> hung;
  if (!run_until([&] { return (hung = channel_of(id, own)).has_value(); }, 15s))
    return d.fail("the hanging page subscribes");
  // Once its answer has reached it, the next message hangs it.
  d.check(d.attach_reaches(own, "hang", 15s), "the hanging page gets the answer to its attach");
  auto typed_at = Clock::now();
  if (!d.type("main", id, flood("END2"))) return;
  bool dropped = run_until([&] { return subscriber_labels(id).size() == 1; }, 20s);
  auto dropped_after = std::chrono::duration<double>(Clock::now() - typed_at);
  d.check(dropped,
          "the hung page is dropped; subscribers: " + std::to_string(subscriber_labels(id).size()));
  if (!dropped) return;
  std::fprintf(stderr, "reattach_test: the hung page was dropped after %.1f s\n",
               dropped_after.count());
  // The page hangs for kHang after the first echo: it is still hanging now.
  d.check(dropped_after < kHang - 2s, "the drop came while the page still hung (" +
                                          std::to_string(dropped_after.count()) + " s)");
  d.check(hung->backlog() == 0,
          "nothing waits for the dropped page (" + std::to_string(hung->backlog()) + " bytes)");
  d.check(!hung->send_text("late"), "the dropped channel takes nothing more");
  d.check(d.tail_gets("main", "all", "END2", 60s), "the other page gets the output's end");
}

void run_checks(shell::Application& app, SessionPages& d) {
  replaced_while_writing(app, d);
  dropped_while_hung(app, d);
}

}  // namespace

int run_reattach_test() {
  zorva::testing::run_session_app(step, kWatchdog, run_checks);
}
