// Windows own what they connect: every handler a window's state hands to GTK and
// WebKit is gone once the window is destroyed, even while its web view and
// content manager live on; and every web view runs in the application's own web
// context, which serves the embedded pages.
#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "main/app_context.hpp"
#include "main_loop.hpp"
#include "shell/application.hpp"
#include "shell_tests.hpp"

namespace {

using namespace std::chrono_literals;
namespace shell = zorva::shell;

// Waits on the main loop until a condition of the shell's state holds.
template <class F>
bool becomes_true(F&& condition, std::chrono::milliseconds limit = 10s) {
  return zorva::testing::run_until(std::forward<F>(condition), limit);
}

// One handler of ours on an object that outlives the window.
struct Held {
  GObject* object;
  gulong id;
  std::string what;
};

// The first handler connected to the signal that is not the class's own.
gulong find_handler(gpointer object, const char* signal, const char* detail = nullptr) {
  guint id = g_signal_lookup(signal, G_OBJECT_TYPE(object));
  GQuark quark = detail ? g_quark_from_string(detail) : 0;
  return g_signal_handler_find(
      object,
      detail ? GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DETAIL) : G_SIGNAL_MATCH_ID, id,
      quark, nullptr, nullptr, nullptr);
}

// Runs on the main thread, inside the loop's set-up step.
void drive(shell::Application& app) {
  zorva::testing::Checks d("window_test");
  std::vector<shell::Window> windows;
  for (const char* label : {"first", "second"}) {
    auto w = shell::WindowBuilder(label, shell::WindowAddress::app_page("index.html")).build(app);
    d.check(w.ok(), std::string("window ") + label + " opens");
    if (!w) return app.exit(d.outcome());
    windows.push_back(*w);
  }

  // Both web views share the application's context, which is not WebKit's default.
  WebKitWebContext* own = app.web_context();
  bool shared = own != nullptr && own != webkit_web_context_get_default() &&
                webkit_web_view_get_context(windows[0].webview()) == own &&
                webkit_web_view_get_context(windows[1].webview()) == own;
  d.check(shared, "every web view runs in the application's own web context");
  // That context serves the embedded pages: the splash page loads with its title.
  d.check(becomes_true([&] {
            auto ready = zorva::testing::evaluate_on_main(
                windows[0].webview(),
                "String(document.readyState === 'complete' && document.title !== '')", 5s);
            return ready && *ready == "true";
          }),
          "the own scheme serves the embedded page on that context");

  // Our handlers on objects kept alive past the window's end.
  std::vector<Held> held;
  WebKitWebView* view = windows[0].webview();
  for (const char* signal : {"decide-policy", "create", "load-changed", "user-message-received"}) {
    held.push_back({G_OBJECT(g_object_ref(view)), find_handler(view, signal), signal});
  }
  held.push_back(
      {G_OBJECT(g_object_ref(view)), find_handler(view, "notify", "uri"), "notify::uri"});
  for (const auto& h : held)
    d.check(h.id != 0, "the window's handler of " + h.what + " is connected");

  (void)windows[0].destroy();
  d.check(becomes_true([&] { return !app.get_window("first"); }), "the first window is gone");
  windows.erase(windows.begin());
  for (const auto& h : held) {
    d.check(!g_signal_handler_is_connected(h.object, h.id),
            "the handler of " + h.what + " went with the window");
    g_object_unref(h.object);
  }
  d.check(app.get_window("second").has_value(), "the other window stays");
  app.exit(d.outcome());
}

}  // namespace

int run_window_test() {
  if (!zorva::testing::has_display("window_test")) return 1;
  static std::atomic<const char*> step{"the windows open and close"};
  zorva::testing::start_watchdog("window_test", 60s, step);

  shell::AppBuilder builder;
  builder.setup([](shell::Application& app) -> zorva::Result<void> {
    drive(app);
    return {};
  });
  auto app = builder.build(zorva::build_app_context(zorva::embedded_pages()));
  if (!app) {
    std::fprintf(stderr, "window_test: %s\n", app.error().c_str());
    return 1;
  }
  zorva::testing::end_process(app.value()->run([](shell::Application&, const shell::RunEvent&) {}));
}
