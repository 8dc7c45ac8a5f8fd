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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "page_driver.hpp"
#include "session_app.hpp"
#include "shell/application.hpp"
#include "shell_tests.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/sessions.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace shell = zorva::shell;
using Clock = std::chrono::steady_clock;
using zorva::testing::build_page_window;
using zorva::testing::channel_of;
using zorva::testing::open_in_home;
using zorva::testing::subscriber_labels;

constexpr auto kWatchdog = 150s;
constexpr int kHangMs = 9000;  // far longer than the 2 s a session waits for a page
std::atomic<const char*> g_step{"start"};
std::atomic<bool> g_finished{false};

void step(const char* what) {
  zorva::testing::note_step(g_step, "reattach_test", what);
}

// The page's side. Each channel counts the characters it receives; a "slow" one
// busy-waits in proportion to each message (about 4 MB/s, far slower than the shell
// writes), a "hang" one hangs on its first message after its attach was answered.
// When an attach is answered, the page notes what each of its channels had
// received at that moment: the answer is what tells the page its old channel is over.
const char* kPageKit = R"JS((() => {
  if (window.kit) return 'ready';
  window.kit = {chans: {}, answers: {}};
  kit.attach = (id, key, mode, hangMs) => {
    const st = kit.chans[key] = {n: 0, tail: '', answered: false, hung: false};
    const ch = new __zorvaBridge.Channel(m => {
      st.n += m.length;
      st.tail = (st.tail + m).slice(-300);
      if (mode === 'slow') {
        const t = performance.now();
        while (performance.now() - t < m.length / 4096) {}
      }
      if (mode === 'hang' && st.answered && !st.hung) {
        st.hung = true;
        const t = Date.now();
        while (Date.now() - t < hangMs) {}
      }
    });
    kit.answers[key] = null;
    __zorvaBridge.invoke('zorva_term_attach', {id: id, channel: ch}).then(v => {
      const seen = {};
      for (const k of Object.keys(kit.chans)) seen[k] = kit.chans[k].n;
      st.answered = true;
      kit.answers[key] = {ok: v, seen: seen};
    }, e => { kit.answers[key] = {error: String(e)}; });
    return 'called';
  };
  kit.type = (id, data) => {
    kit.typed = null;
    __zorvaBridge.invoke('zorva_term_input', {id: id, data: data})
      .then(() => { kit.typed = 'ok'; }, e => { kit.typed = String(e); });
    return 'called';
  };
  return 'ready';
})())JS";

class Driver : public zorva::testing::SessionPageDriver {
 public:
  explicit Driver(shell::Application& app) : SessionPageDriver(app, "reattach_test", kPageKit) {}

  // Starts an attach from the page; with `wait`, waits for its answer and gives it.
  std::optional<Json> attach(const std::string& label, std::uint32_t id, const std::string& key,
                             const std::string& mode, bool wait = true) {
    auto called =
        evaluate(label, "kit.attach(" + std::to_string(id) + ", " + Json(key).dump() + ", " +
                            Json(mode).dump() + ", " + std::to_string(kHangMs) + ")");
    if (!called) {
      fail("attach " + key + ": " + called.error());
      return std::nullopt;
    }
    if (!wait) return Json(nullptr);
    std::string answer_expr = "kit.answers[" + Json(key).dump() + "]";
    if (!wait_until(label, answer_expr + " !== null", "attach " + key + " is answered"))
      return std::nullopt;
    auto answer = value(label, answer_expr);
    bool ok = answer && answer->contains("ok") && (*answer)["ok"].value("id", 0u) == id;
    check(ok, "attach " + key + " from \"" + label + "\" answered " +
                  (answer ? answer->dump() : answer.error()));
    if (!ok) return std::nullopt;
    return *answer;
  }

  std::optional<double> count(const std::string& label, const std::string& key) {
    auto v = value(label, "kit.chans[" + Json(key).dump() + "].n");
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
  }

  // Whether the channel's last characters come to hold the text within the time.
  bool tail_gets(const std::string& label, const std::string& key, const std::string& text,
                 std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto v = value(
          label, "kit.chans[" + Json(key).dump() + "].tail.includes(" + Json(text).dump() + ")");
      if (v && *v == true) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// Waits until the condition holds, looking every 5 ms; false after the limit.
template <class F>
bool within(std::chrono::milliseconds limit, F&& condition) {
  auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// About 20 MB of 131-byte lines, then an end mark (typed apart, so the echo of the
// command line does not hold the mark).
std::string flood(const std::string& mark) {
  return "yes \"$(printf '%0130d' 7)\" | head -n 150000; echo " + mark.substr(0, 2) + "\"\"" +
         mark.substr(2) + "\r";
}

void replaced_while_writing(shell::Application& app, Driver& d) {
  step("1. a replaced channel receives nothing more once the new attach is answered");
  std::uint32_t id = open_in_home(d);
  if (!id) return;
  if (auto w = build_page_window(app, "main"); !w)
    return d.fail("the window \"main\": " + w.error());
  if (!d.page("main")) return;
  if (!d.attach("main", id, "first", "slow")) return;
  auto first = channel_of(id, "main");
  if (!first) return d.fail("the first channel is subscribed");
  if (!d.type("main", id, flood("END1"))) return;
  // The shell writes faster than the page reads: wait until much waits for it.
  bool behind = within(20s, [&] { return first->backlog() >= (512u << 10); });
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
          "the replaced channel had " + std::to_string(static_cast<long long>(first_at_answer)) +
              " characters when the new attach was answered and " +
              (first_now ? std::to_string(static_cast<long long>(*first_now)) : "?") + " later");
  d.check(first->backlog() == 0, "nothing waits for the replaced channel (" +
                                     std::to_string(first->backlog()) + " bytes)");
  d.check(!first->send_text("late"), "the replaced channel takes nothing more");
  d.check(subscriber_labels(id) == std::vector<std::string>{"main"},
          "one subscription per web view");
  d.check(d.tail_gets("main", "second", "END1", 60s), "the new channel gets the output's end");
  auto first_end = d.count("main", "first");
  d.check(first_end && *first_end == first_at_answer,
          "the replaced channel still has " +
              std::to_string(static_cast<long long>(first_at_answer)) + " characters at the end: " +
              (first_end ? std::to_string(static_cast<long long>(*first_end)) : "?"));
}

void dropped_while_hung(shell::Application& app, Driver& d) {
  step("2. a hung page that is dropped leaves nothing waiting for it");
  std::uint32_t id = open_in_home(d);
  if (!id) return;
  std::string own = "terminal-" + std::to_string(id);
  if (auto w = build_page_window(app, own); !w)
    return d.fail("the window \"" + own + "\": " + w.error());
  if (!d.page(own)) return;
  if (!d.attach("main", id, "all", "count")) return;
  // The hanging page cannot be asked for its answer: it may hang as soon as it has it.
  if (!d.attach(own, id, "hang", "hang", false)) return;
  std::optional<shell::Channel> hung;
  if (!within(15s, [&] { return (hung = channel_of(id, own)).has_value(); }))
    return d.fail("the hanging page subscribes");
  // Its answer is on the way to it; the next message after that hangs it.
  std::this_thread::sleep_for(300ms);
  auto typed_at = Clock::now();
  if (!d.type("main", id, flood("END2"))) return;
  bool dropped = within(20s, [&] { return subscriber_labels(id).size() == 1; });
  auto dropped_after = std::chrono::duration<double>(Clock::now() - typed_at).count();
  d.check(dropped,
          "the hung page is dropped; subscribers: " + std::to_string(subscriber_labels(id).size()));
  if (!dropped) return;
  std::fprintf(stderr, "reattach_test: the hung page was dropped after %.1f s\n", dropped_after);
  // The page hangs for kHangMs after the first echo: it is still hanging now.
  d.check(dropped_after * 1000 < kHangMs - 2000,
          "the drop came while the page still hung (" + std::to_string(dropped_after) + " s)");
  d.check(hung->backlog() == 0,
          "nothing waits for the dropped page (" + std::to_string(hung->backlog()) + " bytes)");
  d.check(!hung->send_text("late"), "the dropped channel takes nothing more");
  d.check(d.tail_gets("main", "all", "END2", 60s), "the other page gets the output's end");
}

void run_checks(shell::Application& app, Driver& d) {
  replaced_while_writing(app, d);
  dropped_while_hung(app, d);
}

void drive(shell::Application& app) {
  zorva::testing::drive<Driver>(app, g_finished, run_checks);
}

}  // namespace

int run_reattach_test() {
  zorva::testing::run_session_app("reattach_test", kWatchdog, g_step, g_finished, drive);
}
