// The browser panel's commands refuse a tab web view themselves, not only through the
// guard in front of them: a page in a web view labelled "browser-<window>-<tab>"
// calls each of the eight commands straight into the application's dispatch (the
// guard left out, and the access table widened to admit that label, so that the
// calls reach the commands at all), and every one answers "No." and does nothing:
// no channel is stored for the watcher.
// Exit code 0 when every check passed; 1 with a line per failed check otherwise.
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "checks.hpp"
#include "main/app_context.hpp"
#include "main/browser_panel.hpp"
#include "main/command_dispatch.hpp"
#include "main_loop.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"
#include "shell_tests.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace shell = zorva::shell;
using zorva::make_error;
using zorva::Result;

constexpr const char* kTabLabel = "browser-main-t1";
std::atomic<const char*> g_step{"start"};

// Each command with arguments that it reads without fault, so that only the caller
// test can refuse it.
const char* kScenario = R"JS(
  const ask = (cmd, args) => __zorvaBridge.invoke(cmd, args).then(v => ({ ok: v }), e => ({ error: String(e) }));
  const box = { x: 1, y: 2, width: 30, height: 40 };
  const calls = [
    ['zorva_browser_watch', { channel: new __zorvaBridge.Channel(() => {}) }],
    ['zorva_browser_open', Object.assign({ tab: 't2', url: 'http://127.0.0.1:9/' }, box)],
    ['zorva_browser_bounds', Object.assign({ tab: 't1' }, box)],
    ['zorva_browser_hide', {}],
    ['zorva_browser_close', { tab: 't1' }],
    ['zorva_browser_go', { tab: 't1', action: 'reload' }],
    ['zorva_browser_snapshot', { tab: 't1' }],
    ['zorva_browser_read', { tab: 't1', what: 'text' }],
  ];
  const out = {};
  for (const [cmd, args] of calls) out[cmd] = await ask(cmd, args);
  return JSON.stringify(out);
)JS";

// The application's access table, with every browser-panel command also admitted for
// a tab web view's label.
shell::AppContext widened_context() {
  shell::AppContext context = zorva::build_app_context(zorva::embedded_pages());
  for (auto& [key, entries] : context.access.allowed) {
    if (!key.starts_with("zorva_browser_")) continue;
    shell::ResolvedCommand tab{shell::EntryOrigin::local(), {}, {}, std::nullopt};
    tab.windows.emplace_back("browser-*");
    entries.push_back(std::move(tab));
  }
  return context;
}

int drive(shell::Application& app) {
  zorva::testing::Checks c("browser_caller_test");
  auto window = app.get_window(kTabLabel);
  WebKitWebView* view = window ? window->webview() : nullptr;
  if (!view) {
    c.fail(std::string("there is no web view ") + kTabLabel);
    return c.outcome();
  }
  g_step.store("the page loads");
  auto ready = zorva::testing::page_becomes(
      view, "document.readyState === 'complete' && !!window.__zorvaBridge", 30s);
  c.check(ready.ok(), "the page loaded: " + (ready ? std::string() : ready.error()));
  if (!ready) return c.outcome();
  g_step.store("the commands are called");
  auto found = zorva::testing::call_text_on_main(view, kScenario, 45s);
  Json answers = found ? Json::parse(*found, nullptr, false) : Json();
  c.check(answers.is_object() && answers.size() == 8,
          "every command answered: " + (found ? *found : found.error()));
  for (const char* cmd : {"zorva_browser_watch", "zorva_browser_open", "zorva_browser_bounds",
                          "zorva_browser_hide", "zorva_browser_close", "zorva_browser_go",
                          "zorva_browser_snapshot", "zorva_browser_read"}) {
    const Json got = answers.is_object() && answers.contains(cmd) ? answers[cmd] : Json();
    c.check(got == Json{{"error", "No."}},
            std::string(cmd) + " refuses a tab web view with \"No.\": " + got.dump());
  }
  c.check(!zorva::browser_watchers().channel_of(kTabLabel) &&
              !zorva::browser_watchers().channel_of("main"),
          "the refused watch stored no channel");
  return c.outcome();
}

}  // namespace

int run_browser_caller_test() {
  if (!zorva::testing::has_display("browser_caller_test")) return 2;
  zorva::testing::start_watchdog("browser_caller_test", 100s, g_step);

  shell::AppBuilder builder;
  builder.invoke_handler(zorva::dispatch_command)
      .setup([](shell::Application& app) -> Result<void> {
        auto tab = shell::WindowBuilder(kTabLabel, shell::WindowAddress::app_page("index.html"))
                       .title("tab")
                       .build(app);
        if (!tab) return make_error(tab.error());
        app.exit(drive(app));
        return {};
      });
  zorva::testing::build_and_run("browser_caller_test", builder, widened_context());
}
