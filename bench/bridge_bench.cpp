// Page-bridge round trips against bare WebKit script messages, in one run.
//
// bridge: a page of the own scheme in the window "main" calls zorva_term_look_set
//         through the page bridge; the call takes the product's whole road (invoke
//         key, access check, application handler, task, answer).
// bare:   a second web view with a content manager of its own posts a script
//         message with reply to a handler that returns the value it got.
// Both pages time every round trip with performance.now(); after warm-up rounds the
// two sides run in alternating blocks (the order swapped every other pair) so that
// drifting machine load falls on both alike. Prints the medians and their ratio.
//
// A measurement, not a test: exit 0 whatever the figures, 2 when something could
// not be measured.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/app_context.hpp"
#include "main/command_dispatch.hpp"
#include "terminal/terminal_look.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"
#include "shell/args.hpp"
#include "platform/task_runtime.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace shell = zorva::shell;
using zorva::make_error;
using zorva::Result;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

const int kRounds = env_int("ROUNDS", 2000);  // counted round trips per side
const int kBlocks = env_int("BLOCKS", 10);    // alternating blocks per side
const int kWarmup = env_int("WARMUP", 300);   // uncounted round trips per side, first
const int kBatch = env_int("BATCH", 0);       // round trips per timed group; 0: by the clock
constexpr auto kWatchdog = 180s;
constexpr auto kCallTimeout = 60s;
constexpr const char* kPage = "zorva://localhost/index.html";

std::atomic<const char*> g_step{"start"};
WebKitWebView* g_bare = nullptr;  // main thread only

[[noreturn]] void unmeasured(const std::string& why) {
  std::fprintf(stderr, "bridge: could not measure: %s\n", why.c_str());
  std::fflush(nullptr);
  _exit(2);
}

// The bare side's whole native part: the value goes back as it came.
gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                 gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

void build_bare_view() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "echo", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
  g_bare = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                        webkit_web_context_get_default(), "user-content-manager",
                                        ucm, nullptr));
  g_object_unref(ucm);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare");
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(g_bare));
  webkit_web_view_load_uri(g_bare, kPage);
  gtk_widget_show_all(win);
}

// ------------------------------------------------------------------ page calls

using CallPromise = std::promise<Result<std::string>>;

void on_called(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::shared_ptr<CallPromise>> done(static_cast<std::shared_ptr<CallPromise>*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!v) {
    (*done)->set_value(make_error(std::string("the script failed: ") + (err ? err->message : "?")));
    g_clear_error(&err);
    return;
  }
  if (jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    (*done)->set_value(std::string(s ? s : ""));
    g_free(s);
  } else {
    (*done)->set_value(make_error("the script's value is not a text"));
  }
  g_object_unref(v);
}

// Runs an async function body in a page and waits for the text it resolves with;
// nothing polls the page meanwhile, so the round trips run undisturbed.
Result<std::string> call_in_page(shell::Application& app, bool bare, const std::string& body) {
  auto done = std::make_shared<CallPromise>();
  auto answer = done->get_future();
  app.post([&app, bare, body, done] {
    WebKitWebView* view = bare ? g_bare : nullptr;
    if (!bare) {
      auto w = app.get_window("main");
      view = w ? w->webview() : nullptr;
    }
    if (!view) {
      done->set_value(make_error("the web view is gone"));
      return;
    }
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_called,
                                                   new std::shared_ptr<CallPromise>(done));
  });
  if (answer.wait_for(kCallTimeout) != std::future_status::ready) {
    return make_error("the page gave no answer within 60 s");
  }
  return answer.get();
}

bool page_ready(shell::Application& app, bool bare) {
  const char* probe = bare ? "return String(document.readyState === 'complete' && !!(window.webkit &&"
                             " window.webkit.messageHandlers && window.webkit.messageHandlers.echo));"
                           : "return String(document.readyState === 'complete' && !!window.__zorvaBridge);";
  auto r = call_in_page(app, bare, probe);
  return r && *r == "true";
}

// The step of the pages' clock: WebKit coarsens performance.now() (to 1 ms in pages
// that are not cross-origin isolated, which neither of these is).
double timer_step(shell::Application& app) {
  auto r = call_in_page(app, false,
                        "let best = Infinity;"
                        "for (let k = 0; k < 5; ++k) {"
                        "  const a = performance.now(); let b = a;"
                        "  while (b === a) b = performance.now();"
                        "  best = Math.min(best, b - a);"
                        "}"
                        "return String(best);");
  if (!r) unmeasured("the page clock: " + r.error());
  return std::atof(r->c_str());
}

// What is timed. The text echo is not part of the figure asked for: it is the bare
// message shaped like the bridge's traffic (a text each way, parsed on return), and
// tells how much of the difference is the shape of the values rather than the road.
enum class Side { Bridge, Bare, BareText, AtOnce };
constexpr Side kSides[] = {Side::Bridge, Side::Bare, Side::BareText, Side::AtOnce};
std::atomic<bool> g_at_once{false};

const char* side_name(Side side) {
  switch (side) {
    case Side::Bridge: return "bridge";
    case Side::Bare: return "bare";
    case Side::BareText: return "bare text echo";
    case Side::AtOnce: return "bridge at once";
  }
  return "?";
}

// The timed loop, the same for every side but for the one call it makes. The look
// is what a project page reports: a few colours and a font. With a coarse clock one
// round trip cannot be timed on its own: the loop then times groups of `batch`
// round trips in a row and gives each group's time per round trip.
std::string timed_loop(Side side, int groups, int batch) {
  std::string call =
      side == Side::Bridge || side == Side::AtOnce ? "window.__zorvaBridge.invoke('zorva_term_look_set', { look: look })"
      : side == Side::Bare ? "window.webkit.messageHandlers.echo.postMessage({ look: look })"
                           : "window.webkit.messageHandlers.echo.postMessage(JSON.stringify({ look: look }))"
                             ".then(JSON.parse)";
  std::string check = side == Side::Bridge || side == Side::AtOnce
                          ? "if (v !== null) throw new Error('answered ' + JSON.stringify(v));"
                          : "if (!v || !v.look || v.look.i !== i) throw new Error('echo gave ' + JSON.stringify(v));";
  return "const times = [];"
         "let i = 0;"
         "for (let g = 0; g < " + std::to_string(groups) + "; ++g) {"
         "  const t0 = performance.now();"
         "  for (let k = 0; k < " + std::to_string(batch) + "; ++k, ++i) {"
         "    const look = { background: '#050605', foreground: '#9aa197', cursor: '#34d399',"
         "                   fontFamily: 'monospace', fontSize: 13, i: i };"
         "    const v = await " + call + ";"
         "    " + check +
         "  }"
         "  times.push((performance.now() - t0) / " + std::to_string(batch) + ");"
         "}"
         "return JSON.stringify(times);";
}

std::vector<double> run_block(shell::Application& app, Side side, int groups, int batch) {
  g_at_once = side == Side::AtOnce;
  auto r = call_in_page(app, side == Side::Bare || side == Side::BareText, timed_loop(side, groups, batch));
  if (!r) unmeasured(std::string(side_name(side)) + " round trips: " + r.error());
  auto parsed = Json::parse(*r, nullptr, false);
  if (!parsed.is_array() || parsed.size() != static_cast<size_t>(groups)) {
    unmeasured(std::string(side_name(side)) + " round trips: unreadable times");
  }
  std::vector<double> out;
  for (const auto& t : parsed) out.push_back(t.get<double>());
  return out;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(pos);
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

void describe(const char* name, const std::vector<double>& t, int batch) {
  double sum = 0;
  for (double x : t) sum += x;
  std::printf("bridge: %s (ms per round trip, over %zu %s): p10 %.3f, median %.3f, p90 %.3f, "
              "mean %.3f\n",
              name, t.size(), batch == 1 ? "round trips" : "groups", quantile(t, 0.10),
              quantile(t, 0.5), quantile(t, 0.9), sum / static_cast<double>(t.size()));
}

void measure(shell::Application& app) {
  g_step = "waiting for both pages";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(page_ready(app, false) && page_ready(app, true))) {
    if (std::chrono::steady_clock::now() > deadline) unmeasured("the pages did not load within 30 s");
    std::this_thread::sleep_for(50ms);
  }

  // A clock finer than 20 us times every round trip alone; a coarser one, groups.
  double step = timer_step(app);
  int batch = kBatch > 0 ? kBatch : step <= 0.02 ? 1 : 20;
  if (kRounds % (batch * kBlocks) != 0) {
    unmeasured("ROUNDS must be a multiple of BLOCKS x the group size (" +
               std::to_string(batch * kBlocks) + ")");
  }
  int groups = kRounds / (batch * kBlocks);
  std::printf("bridge: page clock step %.4f ms; %d round trips per side, timed in groups of %d, "
              "in %d alternating blocks, after %d warm-up round trips per side\n",
              step, kRounds, batch, kBlocks, kWarmup);

  g_step = "warm-up";
  for (Side side : kSides) (void)run_block(app, side, std::max(1, kWarmup / batch), batch);

  g_step = "measuring";
  // Each block runs every side once; the order turns from block to block, so no
  // side always follows the same one.
  std::vector<double> times[4];
  for (int b = 0; b < kBlocks; ++b) {
    for (int k = 0; k < 4; ++k) {
      int which = (b + (b % 2 == 0 ? k : 4 - k)) % 4;
      auto t = run_block(app, kSides[which], groups, batch);
      times[which].insert(times[which].end(), t.begin(), t.end());
    }
  }
  const auto& bridge = times[0];
  const auto& bare = times[1];
  const auto& bare_text = times[2];

  // The product's body really ran: the look holds the last round trip's number.
  Json stored = zorva::terminal_look().get();
  if (!stored.is_object() || stored.value("i", -1) != groups * batch - 1) {
    unmeasured("the bridge calls did not reach the product's body (look: " + stored.dump() + ")");
  }

  describe("bridge", bridge, batch);
  describe("bare", bare, batch);
  describe("bare text echo", bare_text, batch);
  describe("bridge at once", times[3], batch);
  double mb = quantile(bridge, 0.5), mr = quantile(bare, 0.5);
  if (mr <= 0) unmeasured("the bare median is zero: the page timer is too coarse");
  std::printf("bridge: median %.3f ms, bare: median %.3f ms, ratio %.2f (goal <= 1.5, bridge median goal < 0.5 ms)\n",
              mb, mr, mb / mr);
  double mt = quantile(bare_text, 0.5);
  if (mt > 0) std::printf("bridge: against the bare text echo (median %.3f ms): ratio %.2f\n", mt, mb / mt);
  {
    std::vector<double> hops;
    for (int i = 0; i < 2000; ++i) {
      auto done = std::make_shared<std::promise<double>>();
      auto f = done->get_future();
      app.post([&app, done] {
        auto t1 = std::chrono::steady_clock::now();
        zorva::platform::TaskRuntime::global().spawn([&app, done, t1] {
          app.post([done, t1] {
            done->set_value(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
          });
        });
      });
      hops.push_back(f.get());
    }
    std::printf("hop main->task->main: median %.4f ms p90 %.4f\n", quantile(hops, 0.5), quantile(hops, 0.9));
  }
  std::fflush(nullptr);
  app.exit(0);
}

}  // namespace

int main() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "bridge: could not measure: DISPLAY is not set (run bench/bridge.sh, "
                         "or the program under xvfb-run)\n");
    return 2;
  }
  std::thread([] {
    std::this_thread::sleep_for(kWatchdog);
    unmeasured(std::string("not done after 180 s (step: ") + g_step.load() + ")");
  }).detach();

  shell::AppBuilder builder;
  builder.invoke_handler([](shell::Application& app, shell::Invoke& call) {
    if (g_at_once && call.command == "zorva_term_look_set") {
      auto look = zorva::shell::read_any(call, "look");
      (void)zorva::terminal_look().set(std::move(look).value());
      call.responder->resolve(nullptr);
      return true;
    }
    return zorva::handle_command(app, call);
  }).setup([](shell::Application& app) -> Result<void> {
    auto main = shell::WindowBuilder("main", shell::WindowAddress::app_page("index.html"))
                    .title("ZORVA")
                    .build(app);
    if (!main) return make_error(main.error());
    // After "main": the own scheme is registered with the first shell window.
    build_bare_view();
    return {};
  });
  auto app = builder.build(zorva::build_app_context(zorva::embedded_pages()));
  if (!app) unmeasured("the application could not be built: " + app.error());
  app.value()->run([](shell::Application& a, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Ready) std::thread(measure, std::ref(a)).detach();
  });
}
