// Terminal output to pages whose channel handlers ask to be waited for, against a
// real web view and real bash sessions.
//
// A channel handler may return a promise that settles once the page has taken the
// text in; until then the message counts as on its way. The program checks:
//   1. a page that settles its promises late gets every line of a large output whole
//      and in order, in pieces of at most 128 KiB cut between characters (four-byte
//      characters included), with at most four of them unsettled at once;
//   2. a handler that rejects, throws, or returns something that is no promise does
//      not stall the channel: the output's end arrives;
//   3. a page whose promises never settle gets four messages and no more, is dropped
//      after the session's grace once its backlog is full, and the shell goes on.
// Exit code 0 when every check passed; 1 with a line per failed check otherwise.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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
using zorva::testing::run_until;
using zorva::testing::subscriber_labels;

constexpr auto kWatchdog = 170s;
constexpr std::size_t kPieceBound = 128 * 1024;
constexpr int kOnItsWay = 4;
zorva::testing::Steps step("flow_test");

// The page's side. Each channel counts what it receives: messages, UTF-8 bytes, the
// largest message, and from the line that is the start mark on (what came before
// may be an earlier output's replay): lines that are exactly the expected line and
// lines with a replacement character. Its handler, by mode:
//   later    a promise settled 30 ms later (a slow emulator);
//   hold     a promise settled only by kit.release;
//   reject, throw, thenable   what their names say.
const char* kPageKit = R"JS((() => {
  if (window.kit) return 'ready';
  const then = Function.prototype.call.bind(Promise.prototype.then);
  const encoder = new TextEncoder();
  window.kit = {chans: {}, answers: {}};
  kit.attach = (id, key, mode, line, start) => {
    const st = kit.chans[key] = {msgs: 0, bytes: 0, biggest: 0, started: false, mended: 0,
                                 lines: 0, rest: '', tail: '', open: 0, most: 0, pending: []};
    const ch = new __zorvaBridge.Channel(m => {
      st.msgs += 1;
      const size = encoder.encode(m).length;
      st.bytes += size;
      st.biggest = Math.max(st.biggest, size);
      const parts = (st.rest + m).split('\n');
      st.rest = parts.pop();
      for (const p of parts) {
        if (!st.started) st.started = p.endsWith(start);  // after the prompt's own codes
        else if (p === line) st.lines += 1;
        else if (p.includes('\uFFFD')) st.mended += 1;
      }
      st.tail = (st.tail + m).slice(-300).replace(/^[\uDC00-\uDFFF]/, '');
      if (mode === 'reject') return Promise.reject(new Error('refused'));
      if (mode === 'throw') throw new Error('thrown');
      if (mode === 'thenable') return {then() {}};
      if (mode !== 'later' && mode !== 'hold') return undefined;
      return new Promise(resolve => {
        st.open += 1;
        st.most = Math.max(st.most, st.open);
        const done = () => { st.open -= 1; resolve(); };
        if (mode === 'later') setTimeout(done, 30);
        else st.pending.push(done);
      });
    });
    kit.answers[key] = null;
    then(__zorvaBridge.invoke('zorva_term_attach', {id: id, channel: ch}),
         v => { kit.answers[key] = {ok: v}; }, e => { kit.answers[key] = {error: String(e)}; });
    return 'called';
  };
  kit.release = key => {
    const p = kit.chans[key].pending.splice(0);
    p.forEach(done => done());
    return p.length;
  };
  kit.type = (id, data) => {
    kit.typed = null;
    then(__zorvaBridge.invoke('zorva_term_input', {id: id, data: data}),
         () => { kit.typed = 'ok'; }, e => { kit.typed = String(e); });
    return 'called';
  };
  return 'ready';
})())JS";

// A line of one-, two-, three- and four-byte characters; bash prints it as often as
// asked, then a mark.
const std::string kLine = "a\u00e9\u20ac\U0001F600";

// A mark as a command prints it but its echo does not show it.
std::string said(const std::string& mark) {
  return "echo " + mark.substr(0, 2) + "\"\"" + mark.substr(2);
}

std::string flood(int lines, const std::string& mark) {
  return said("START" + mark) + "; yes '" + kLine + "' | head -n " + std::to_string(lines) + "; " +
         said("END" + mark) + "\r";
}

// The session pages with this program's own kit.
class Driver : public zorva::testing::SessionPages {
 public:
  Driver(shell::Application& app, const char* program) : SessionPages(app, program) {}

  // Waits until the window's page has loaded and runs this program's kit in it.
  bool page(const std::string& label) {
    if (!wait_until(label, "document.readyState === 'complete' && !!window.__zorvaBridge",
                    "the page of \"" + label + "\" loads")) {
      return false;
    }
    auto kit = evaluate(label, kPageKit);
    check(kit && *kit == "ready", "the page kit runs in \"" + label + "\"");
    return kit && *kit == "ready";
  }

  // Types into the session from the page; whether the input was taken.
  bool type(const std::string& label, std::uint32_t id, const std::string& data) {
    auto called =
        evaluate(label, "kit.type(" + std::to_string(id) + ", " + Json(data).dump() + ")");
    if (!called) {
      fail("typing: " + called.error());
      return false;
    }
    if (!wait_until(label, "kit.typed !== null", "the input is answered")) return false;
    auto typed = value(label, "kit.typed");
    bool ok = typed && *typed == "ok";
    check(ok, "typing into " + std::to_string(id) + " answered " +
                  (typed ? typed->dump() : typed.error()));
    return ok;
  }

  // Attaches a channel that counts lines from the output marked `mark` on.
  bool attach(const std::string& label, std::uint32_t id, const std::string& key,
              const std::string& mode, const std::string& mark = "") {
    auto called = evaluate(label, "kit.attach(" + std::to_string(id) + ", " + Json(key).dump() +
                                      ", " + Json(mode).dump() + ", " + Json(kLine + "\r").dump() +
                                      ", " + Json("START" + mark + "\r").dump() + ")");
    if (!called) {
      fail("attach " + key + ": " + called.error());
      return false;
    }
    std::string answer_expr = "kit.answers[" + Json(key).dump() + "]";
    if (!wait_until(label, answer_expr + " !== null", "attach " + key + " is answered"))
      return false;
    auto answer = value(label, answer_expr);
    bool ok = answer && answer->contains("ok") && (*answer)["ok"].value("id", 0u) == id;
    check(ok, "attach " + key + " answered " + (answer ? answer->dump() : answer.error()));
    return ok;
  }

  Json chan(const std::string& label, const std::string& key) {
    auto v =
        value(label, "(({pending, rest, tail, ...st}) => st)(kit.chans[" + Json(key).dump() + "])");
    if (v && v->is_object()) return *v;
    fail("the counts of channel " + key + ": " + (v ? v->dump() : v.error()));
    return Json::object();
  }

  bool ends_with(const std::string& label, const std::string& key, const std::string& mark) {
    return wait_until(
        label, "kit.chans[" + Json(key).dump() + "].tail.includes(" + Json(mark).dump() + ")",
        "the output's end " + mark + " reaches channel " + key);
  }
};

// Every line once, nothing mended, pieces within the bound.
void check_whole(Driver& d, const Json& st, int lines, const std::string& what) {
  d.check(st.value("lines", -1) == lines,
          what + ": " + std::to_string(lines) + " whole lines expected, got " + st.dump());
  d.check(st.value("mended", -1) == 0, what + ": no character was cut: " + st.dump());
  d.check(st.value("biggest", kPieceBound + 1) <= kPieceBound,
          what + ": no message is over the bound: " + st.dump());
}

void run_checks(shell::Application& app, Driver& d) {
  std::uint32_t id = d.open_in_home();
  if (!id) return;
  if (auto w = build_page_window(app, "main"); !w) return d.fail("the window: " + w.error());
  if (!d.page("main")) return;

  step("1. a page that settles late gets every line, in bounded pieces");
  constexpr int kLines = 300000;  // 3.6 MB as the terminal gives it
  if (!d.attach("main", id, "later", "later", "1")) return;
  if (!d.type("main", id, flood(kLines, "1"))) return;
  if (!d.ends_with("main", "later", "END1")) return;
  Json st = d.chan("main", "later");
  check_whole(d, st, kLines, "late");
  d.check(st.value("biggest", std::size_t{0}) > kPieceBound / 2,
          "the backlog was handed over in pieces near the bound: " + st.dump());
  d.check(st.value("most", 0) <= kOnItsWay && st.value("most", 0) > 1,
          "a few and no more messages are on their way at once: " + st.dump());

  step("2. rejecting, throwing and no promise do not stall the channel");
  constexpr int kFewLines = 60000;
  for (const char* mode : {"reject", "throw", "thenable"}) {
    std::string mark = std::string("2") + mode;
    if (!d.attach("main", id, mode, mode, mark)) return;
    if (!d.type("main", id, flood(kFewLines, mark))) return;
    if (!d.ends_with("main", mode, "END" + mark)) return;
    check_whole(d, d.chan("main", mode), kFewLines, mode);
  }

  step("3. a page that never settles is dropped after the grace; the shell goes on");
  if (!d.attach("main", id, "hold", "hold", "3")) return;
  auto typed_at = Clock::now();
  if (!d.type("main", id, flood(kLines, "3"))) return;
  auto hold = channel_of(id, "main");
  bool dropped = run_until([&] { return subscriber_labels(id).empty(); }, 20s);
  double after = std::chrono::duration<double>(Clock::now() - typed_at).count();
  d.check(dropped, "the page that never settles is dropped");
  std::fprintf(stderr, "flow_test: dropped after %.1f s\n", after);
  d.check(after >= 2.0, "not before the grace (" + std::to_string(after) + " s)");
  st = d.chan("main", "hold");
  d.check(st.value("msgs", 0) == kOnItsWay,
          "the page got as many messages as may be on their way: " + st.dump());
  d.check(hold && hold->backlog() == 0, "nothing waits for the dropped page");
  auto released = d.value("main", "kit.release('hold')");
  d.check(released && *released == kOnItsWay, "the page held four promises");
  if (!d.attach("main", id, "after", "later")) return;
  if (!d.type("main", id, said("AFTER") + "\r")) return;
  d.ends_with("main", "after", "AFTER");
  st = d.chan("main", "hold");
  d.check(st.value("msgs", 0) == kOnItsWay, "the dropped page got nothing more: " + st.dump());
}

}  // namespace

int run_flow_test() {
  zorva::testing::run_session_app(step, kWatchdog, run_checks);
}
