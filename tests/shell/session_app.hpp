// For shell test programs that drive terminal sessions from real pages: the product's
// application with its own command handler, a temporary home for the shells (no login
// profile of the machine runs in them), a watchdog, a kit of page script that makes
// channels and calls commands, and looks at a session's subscribers. The checks run
// on the main thread; every wait runs the main loop, which carries the output to the
// pages meanwhile.
#pragma once

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "checks.hpp"
#include "main/app_context.hpp"
#include "main/command_dispatch.hpp"
#include "main_loop.hpp"
#include "page_checks.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/sessions.hpp"
#include "terminal/terminal_windows.hpp"

namespace zorva::testing {

// The step a program is at: printed as it begins, and named by the watchdog and by
// an application that ends too early.
class Steps {
 public:
  explicit Steps(const char* program) : program_(program) {}

  void operator()(const char* what) {
    at_.store(what);
    std::fprintf(stderr, "%s: %s\n", program_, what);
    std::fflush(stderr);
  }
  const char* program() const { return program_; }
  const std::atomic<const char*>& at() const { return at_; }

 private:
  const char* program_;
  std::atomic<const char*> at_{"start"};
};

// The web views subscribed to the session, in order.
inline std::vector<std::string> subscriber_labels(std::uint32_t id) {
  std::vector<std::string> out;
  if (auto s = lock_session(id)) {
    for (const auto& sub : (*s)->subscribers) out.push_back(sub.label);
  }
  return out;
}

// The channel of the web view's subscription to the session, if it has one.
inline std::optional<shell::Channel> channel_of(std::uint32_t id, const std::string& label) {
  if (auto s = lock_session(id)) {
    for (const auto& sub : (*s)->subscribers) {
      if (sub.label == label) return sub.channel;
    }
  }
  return std::nullopt;
}

inline std::string joined(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const auto& s : v) out += (out.size() > 1 ? ", " : "") + s;
  return out + "]";
}

// A window showing the application's own index.html.
inline Result<shell::Window> build_page_window(shell::Application& app, const std::string& label) {
  return shell::WindowBuilder(label, shell::WindowAddress::app_page("index.html"))
      .title(label)
      .build(app);
}

// The page's side. Each channel counts what it receives and keeps its last
// characters; by mode it also keeps all of it ("keep"), reads slowly ("slow": a
// busy wait in proportion to each message, about 4 MB/s, far slower than a shell
// writes) or hangs for hangMs on its first message after its attach was answered
// ("hang": the replay comes before the answer). When an attach is answered, the page
// notes what each of its channels had received at that moment: the answer is what
// tells the page its old channel is over. Command answers are kept by key.
inline const char* const kSessionPageKit = R"JS((() => {
  if (window.kit) return 'ready';
  window.kit = {chans: {}, answers: {}};
  kit.call = (key, cmd, args, seen) => {
    kit.answers[key] = null;
    __zorvaBridge.invoke(cmd, args).then(v => {
      const answer = {ok: v === undefined ? null : v};
      if (seen) {
        answer.seen = {};
        for (const k of Object.keys(kit.chans)) answer.seen[k] = kit.chans[k].n;
      }
      kit.answers[key] = answer;
    }, e => { kit.answers[key] = {error: String(e)}; });
    return 'called';
  };
  kit.attach = (id, key, mode, hangMs) => {
    const st = kit.chans[key] = {text: '', n: 0, tail: '', hung: false};
    const ch = new __zorvaBridge.Channel(m => {
      st.n += m.length;
      if (mode === 'keep') st.text += m;
      st.tail = (st.tail + m).slice(-300);
      if (mode === 'slow') {
        const t = performance.now();
        while (performance.now() - t < m.length / 4096) {}
      }
      if (mode === 'hang' && !st.hung && kit.answers['attach-' + key]) {
        st.hung = true;
        const t = Date.now();
        while (Date.now() - t < hangMs) {}
      }
    });
    return kit.call('attach-' + key, 'zorva_term_attach', {id: id, channel: ch}, true);
  };
  // Whether the kept text holds the lines L1 .. Ln, each once and in order.
  kit.lines = (key, n) => {
    const found = kit.chans[key].text.match(/^L\d+\r$/gm) || [];
    let bad = -1;
    for (let i = 0; i < found.length && bad < 0; i++) if (found[i] !== 'L' + (i + 1) + '\r') bad = i;
    return {count: found.length, first_bad: bad, bad_line: bad >= 0 ? found[bad] : null, want: n};
  };
  return 'ready';
})())JS";

// Checks by window label with the page kit: pages that load it, attaches and
// commands called from them, and what their channels received.
class SessionPages : public PageChecks {
 public:
  using Json = nlohmann::json;

  SessionPages(shell::Application& app, const char* program) : PageChecks(app, program) {}

  // Waits until the window's page (at the address ending in `search`) has loaded and
  // runs the kit in it.
  bool page(const std::string& label, const std::string& search = "") {
    if (!wait_until(label,
                    "document.readyState === 'complete' && !!window.__zorvaBridge && "
                    "location.search === " +
                        Json(search).dump(),
                    "the page of \"" + label + "\" loads")) {
      return false;
    }
    auto kit = evaluate(label, kSessionPageKit);
    check(kit && *kit == "ready", "the page kit runs in \"" + label + "\"");
    return kit && *kit == "ready";
  }

  // Calls a command from the page and waits for its answer: {"ok": value} or
  // {"error": text}; null after a failure noted.
  Json call(const std::string& label, const std::string& key, const std::string& cmd,
            const Json& args) {
    auto called = evaluate(
        label, "kit.call(" + Json(key).dump() + ", " + Json(cmd).dump() + ", " + args.dump() + ")");
    if (!called) {
      fail(cmd + " from \"" + label + "\": " + called.error());
      return nullptr;
    }
    if (!wait_until(label, answer_expr(key) + " !== null", cmd + " is answered")) return nullptr;
    auto answer = value(label, answer_expr(key));
    return answer ? *answer : Json(answer.error());
  }

  // Starts an attach from the page with a channel `key` read the mode's way, without
  // waiting for its answer (a page that hangs once it has it cannot be asked).
  bool start_attach(const std::string& label, std::uint32_t id, const std::string& key,
                    const std::string& mode, std::chrono::milliseconds hang = {}) {
    auto called =
        evaluate(label, "kit.attach(" + std::to_string(id) + ", " + Json(key).dump() + ", " +
                            Json(mode).dump() + ", " + std::to_string(hang.count()) + ")");
    if (!called) fail("attach " + key + " from \"" + label + "\": " + called.error());
    return called.ok();
  }

  // Attaches from the page and waits for the answer; gives it ({"ok": ..., "seen":
  // what each channel had received when it came}), or nothing after a failure noted.
  std::optional<Json> attach(const std::string& label, std::uint32_t id, const std::string& key,
                             const std::string& mode) {
    if (!start_attach(label, id, key, mode)) return std::nullopt;
    if (!wait_until(label, answer_expr("attach-" + key) + " !== null",
                    "attach " + key + " is answered")) {
      return std::nullopt;
    }
    auto answer = value(label, answer_expr("attach-" + key));
    bool ok = answer && answer->contains("ok") && (*answer)["ok"].value("id", 0u) == id;
    check(ok, "attach " + key + " from \"" + label + "\" answered " +
                  (answer ? answer->dump() : answer.error()));
    if (!ok) return std::nullopt;
    return *answer;
  }

  // Waits until the answer to the page's attach `key` has reached it; a page that
  // gives no answer within 2 s has hung, so had it.
  bool attach_reaches(const std::string& label, const std::string& key,
                      std::chrono::milliseconds limit) {
    return run_until(
        [&] {
          WebKitWebView* v = view(label);
          auto has = v ? evaluate_on_main(v, "String(!!" + answer_expr("attach-" + key) + ")",
                                          std::chrono::seconds(2))
                       : std::optional<std::string>("no window");
          return !has || *has == "true";
        },
        limit);
  }

  // Types into the session from the page; whether the input was taken.
  bool type(const std::string& label, std::uint32_t id, const std::string& data) {
    Json answer = call(label, "input", "zorva_term_input", Json{{"id", id}, {"data", data}});
    bool ok = answer == Json{{"ok", nullptr}};
    check(ok, "typing into " + std::to_string(id) + " answered " + answer.dump());
    return ok;
  }

  // How many characters the page's channel `key` has received.
  std::optional<double> count(const std::string& label, const std::string& key) {
    auto v = value(label, "kit.chans[" + Json(key).dump() + "].n");
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
  }

  // Whether the channel's last characters come to hold the text within the time; for
  // waits longer than the usual one.
  bool tail_gets(const std::string& label, const std::string& key, const std::string& text,
                 std::chrono::seconds limit) {
    WebKitWebView* v = view(label);
    return v &&
           page_becomes(
               v, "kit.chans[" + Json(key).dump() + "].tail.includes(" + Json(text).dump() + ")",
               limit);
  }

  // A session in the home folder, 100 columns by 30 rows; 0 after a failure noted.
  std::uint32_t open_in_home() {
    auto s = open_session(home_or_root(), 100, 30);
    if (!s) {
      fail("a session opens: " + s.error());
      return 0;
    }
    return (*s)["id"].get<std::uint32_t>();
  }

 private:
  static std::string answer_expr(const std::string& key) {
    return "kit.answers[" + Json(key).dump() + "]";
  }
};

// Runs the program: HOME, ENV and BASH_ENV in a temporary folder and SHELL /bin/bash,
// a watchdog of `limit`, and the application with a window that keeps it up while
// others come and go. Once it is set up, `checks` runs on the main thread with a
// Pages(app, program name); the exit code is that of the checks. Ends the process.
template <class Pages>
[[noreturn]] void run_session_app(Steps& steps, std::chrono::seconds limit,
                                  void (*checks)(shell::Application&, Pages&)) {
  const char* name = steps.program();
  if (!has_display(name)) end_process(2);
  if (!std::filesystem::exists("/bin/bash")) {
    std::fprintf(stderr, "%s: FAIL: /bin/bash is needed\n", name);
    end_process(2);
  }
  std::string home = (std::filesystem::temp_directory_path() / "zorva-sessions-XXXXXX").string();
  if (!::mkdtemp(home.data())) {
    std::fprintf(stderr, "%s: FAIL: no temporary home folder\n", name);
    end_process(2);
  }
  std::ofstream(home + "/.empty-env").close();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("ENV", (home + "/.empty-env").c_str(), 1);
  ::setenv("BASH_ENV", (home + "/.empty-env").c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);

  start_watchdog(name, limit, steps.at());

  static int outcome = -1;  // the checks' exit code, once they have ended
  shell::AppBuilder builder;
  builder.invoke_handler(handle_command)
      .on_window_event(handle_window_event)
      .setup([checks, name](shell::Application& app) -> Result<void> {
        auto keeper = build_page_window(app, "keeper");
        if (!keeper) return make_error(keeper.error());
        // The checks run here, on the main thread; the loop serves the pages meanwhile.
        Pages pages(app, name);
        checks(app, pages);
        outcome = pages.outcome();
        app.exit(outcome);
        return {};
      });
  auto app = builder.build(build_app_context(embedded_pages()));
  if (!app) {
    std::fprintf(stderr, "%s: FAIL: the application could not be built: %s\n", name,
                 app.error().c_str());
    end_process(1);
  }
  int code = app.value()->run([home](shell::Application&, const shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::Exit) return;
    end_all_sessions();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  });
  if (outcome < 0) {
    std::fprintf(stderr, "%s: FAIL: the application ended before the checks did (step: %s)\n", name,
                 steps.at().load());
    end_process(1);
  }
  // An exit asked for while the checks ran would have won over theirs.
  end_process(code != 0 ? code : outcome);
}

}  // namespace zorva::testing
