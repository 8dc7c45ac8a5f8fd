// Page-bridge round trips against bare WebKit script messages, in one run.
//
// bridge: a page of the own scheme in the window "main" calls zorva_term_look_set
//         through the page bridge; the call takes the product's whole road (invoke
//         key, access check, the application's command handler, a task on the run
//         time, the answer back on the main thread).
// bare:   a second web view with a content manager of its own posts a script
//         message with reply to a handler that returns the value it got.
// bare text echo (shown beside, not part of the ratio): the same bare message, but
//         shaped like the bridge's traffic, a text each way parsed on return.
//
// The pages time the round trips with performance.now(). WebKit gives pages that are
// not cross-origin isolated a 1 ms clock, far coarser than one round trip, so with
// such a clock the loop times groups of round trips in a row and takes each group's
// time per round trip; the medians are over those groups. After warm-up rounds the
// sides run in blocks whose order turns from block to block, so drifting machine
// load falls on all of them alike.
//
// BREAKDOWN=1 adds, for finding where the bridge's time goes:
//   bridge at once: the same calls, but answered on the main thread inside the
//                   handler (same body steps), i.e. without the hop to the task pool;
//   hop:            the bare hop main thread -> task pool -> main thread, timed natively.
// In that mode the invoke handler is a wrapper that hands every other call (and
// zorva_term_look_set outside the "at once" blocks) to the product's handler.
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
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_text.hpp"
#include "main/app_context.hpp"
#include "main/command_dispatch.hpp"
#include "platform/task_runtime.hpp"
#include "shell/application.hpp"
#include "shell/args.hpp"
#include "shell/window.hpp"
#include "terminal/terminal_look.hpp"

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
const int kBlocks = env_int("BLOCKS", 10);    // blocks per side, in turning order
const int kWarmup = env_int("WARMUP", 300);   // uncounted round trips per side, first
const int kBatch = env_int("BATCH", 0);       // round trips per timed group; 0: by the clock
const bool kBreakdown = env_int("BREAKDOWN", 0) == 1;
constexpr auto kWatchdog = 300s;
constexpr auto kCallTimeout = 60s;
constexpr const char* kPage = "zorva://localhost/index.html";

std::atomic<const char*> g_step{"start"};
std::atomic<bool> g_answer_at_once{false};  // breakdown mode: the current block's road
WebKitWebView* g_bare = nullptr;            // main thread only

[[noreturn]] void unmeasured(const std::string& why) {
  std::fprintf(stderr, "bridge: could not measure: %s\n", why.c_str());
  std::fflush(nullptr);
  _exit(2);
}

// ------------------------------------------------------------------ native sides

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

// Breakdown mode only: zorva_term_look_set answered inside the handler, on the main
// thread, with the steps of the product's body; everything else goes the product's way.
bool breakdown_handler(shell::Application& app, shell::Invoke& call) {
  if (!g_answer_at_once.load() || call.command != "zorva_term_look_set") {
    return zorva::handle_command(app, call);
  }
  auto look = shell::read_any(call, "look");
  if (!look) {
    call.responder->reject(look.error());
    return true;
  }
  auto stored = zorva::terminal_look().set(std::move(look).value());
  if (!stored) {
    call.responder->reject(stored.error());
    return true;
  }
  call.responder->resolve(nullptr);
  return true;
}

// ------------------------------------------------------------------ page calls

using CallPromise = zorva::testing::TextPromise;
using zorva::testing::on_called_text;

// Runs an async function body in a page and waits for the text it resolves with;
// nothing polls the page meanwhile, so the round trips run undisturbed.
Result<std::string> call_in_page(shell::Application& app, bool bare, const std::string& body) {
  auto done = std::make_shared<CallPromise>();
  auto answer = done->get_future();
  app.post([&app, bare, body, done] {
    WebKitWebView* view = g_bare;
    if (!bare) {
      auto w = app.get_window("main");
      view = w ? w->webview() : nullptr;
    }
    if (!view) {
      done->set_value(make_error("the web view is gone"));
      return;
    }
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_called_text,
                                                   new std::shared_ptr<CallPromise>(done));
  });
  if (answer.wait_for(kCallTimeout) != std::future_status::ready) {
    return make_error("the page gave no answer within 60 s");
  }
  return answer.get();
}

bool page_ready(shell::Application& app, bool bare) {
  const char* probe =
      bare ? "return String(document.readyState === 'complete' && !!(window.webkit &&"
             " window.webkit.messageHandlers && window.webkit.messageHandlers.echo));"
           : "return String(document.readyState === 'complete' && !!window.__zorvaBridge);";
  auto r = call_in_page(app, bare, probe);
  return r && *r == "true";
}

// The step of the pages' clock.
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

enum class Side { Bridge, Bare, BareText, BridgeAtOnce };

const char* side_name(Side side) {
  switch (side) {
    case Side::Bridge: return "bridge";
    case Side::Bare: return "bare";
    case Side::BareText: return "bare text echo";
    case Side::BridgeAtOnce: return "bridge at once";
  }
  return "?";
}

bool in_bare_view(Side side) { return side == Side::Bare || side == Side::BareText; }

// The timed loop, the same for every side but for the one call it makes. The look
// is what a project page reports: a few colours and a font.
std::string timed_loop(Side side, int groups, int batch) {
  std::string call =
      !in_bare_view(side) ? "window.__zorvaBridge.invoke('zorva_term_look_set', { look: look })"
      : side == Side::Bare
          ? "window.webkit.messageHandlers.echo.postMessage({ look: look })"
          : "window.webkit.messageHandlers.echo.postMessage(JSON.stringify({ look: look })).then(JSON.parse)";
  std::string check =
      !in_bare_view(side)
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
  g_answer_at_once.store(side == Side::BridgeAtOnce);
  auto r = call_in_page(app, in_bare_view(side), timed_loop(side, groups, batch));
  g_answer_at_once.store(false);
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

void describe(Side side, const std::vector<double>& t, int batch) {
  double sum = 0;
  for (double x : t) sum += x;
  std::printf("bridge: %s (ms per round trip, over %zu %s): p10 %.3f, median %.3f, p90 %.3f, "
              "mean %.3f\n",
              side_name(side), t.size(), batch == 1 ? "round trips" : "groups", quantile(t, 0.10),
              quantile(t, 0.5), quantile(t, 0.9), sum / static_cast<double>(t.size()));
}

// Breakdown mode: main thread -> task pool -> main thread, as a task command's call
// and answer make it, with nothing else in between.
void measure_hop(shell::Application& app) {
  std::vector<double> hops;
  for (int i = 0; i < kRounds; ++i) {
    auto done = std::make_shared<std::promise<double>>();
    auto took = done->get_future();
    app.post([&app, done] {
      auto t0 = std::chrono::steady_clock::now();
      zorva::platform::TaskRuntime::global().spawn([&app, done, t0] {
        app.post([done, t0] {
          done->set_value(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        });
      });
    });
    if (took.wait_for(10s) != std::future_status::ready) unmeasured("the hop did not come back");
    hops.push_back(took.get());
  }
  std::printf("bridge: hop main thread -> task pool -> main thread (native clock, ms): "
              "p10 %.4f, median %.4f, p90 %.4f\n",
              quantile(hops, 0.1), quantile(hops, 0.5), quantile(hops, 0.9));
}

void measure(shell::Application& app) {
  g_step = "waiting for both pages";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(page_ready(app, false) && page_ready(app, true))) {
    if (std::chrono::steady_clock::now() > deadline) unmeasured("the pages did not load within 30 s");
    std::this_thread::sleep_for(50ms);
  }
  // The splash page animates without end; its frames would load the machine (and the
  // main loop) while the round trips are timed. Both pages drop it alike.
  for (bool bare : {false, true}) {
    auto r = call_in_page(app, bare, "document.body.textContent = ''; return 'cleared';");
    if (!r) unmeasured("the pages could not be cleared: " + r.error());
  }

  // A clock of 20 us or finer times every round trip alone; a coarser one, groups.
  double step = timer_step(app);
  int batch = kBatch > 0 ? kBatch : step <= 0.02 ? 1 : 25;
  if (kRounds % (batch * kBlocks) != 0) {
    unmeasured("ROUNDS must be a multiple of BLOCKS x the group size (" +
               std::to_string(batch * kBlocks) + ")");
  }
  int groups = kRounds / (batch * kBlocks);
  std::printf("bridge: page clock step %.4f ms; %d round trips per side, timed in groups of %d, "
              "in %d blocks per side, after %d warm-up round trips per side\n",
              step, kRounds, batch, kBlocks, kWarmup);

  std::vector<Side> sides = {Side::Bridge, Side::Bare, Side::BareText};
  if (kBreakdown) sides.push_back(Side::BridgeAtOnce);
  const int n = static_cast<int>(sides.size());

  g_step = "warm-up";
  for (Side side : sides) (void)run_block(app, side, std::max(1, kWarmup / batch), batch);

  g_step = "measuring";
  // Each block runs every side once; the order turns, forwards and backwards, from
  // block to block, so no side always follows the same one.
  std::vector<std::vector<double>> times(sides.size());
  for (int b = 0; b < kBlocks; ++b) {
    for (int k = 0; k < n; ++k) {
      int which = (b + (b % 2 == 0 ? k : n - k)) % n;
      auto t = run_block(app, sides[which], groups, batch);
      times[which].insert(times[which].end(), t.begin(), t.end());
    }
  }

  // The product's body really ran: the look holds the last round trip's number.
  Json stored = zorva::terminal_look().get();
  if (!stored.is_object() || stored.value("i", -1) != groups * batch - 1) {
    unmeasured("the bridge calls did not reach the product's body (look: " + stored.dump() + ")");
  }

  for (int k = 0; k < n; ++k) describe(sides[k], times[k], batch);
  if (kBreakdown) {
    g_step = "hop";
    measure_hop(app);
  }
  double bridge = quantile(times[0], 0.5), bare = quantile(times[1], 0.5);
  double text = quantile(times[2], 0.5);
  if (bare <= 0 || text <= 0) unmeasured("a bare median is zero: the page clock is too coarse");
  std::printf("bridge: against the bare text echo (median %.3f ms): ratio %.2f\n", text, bridge / text);
  std::printf("bridge: median %.3f ms, bare: median %.3f ms, ratio %.2f (goal <= 1.5, bridge "
              "median goal < 0.5 ms)\n",
              bridge, bare, bridge / bare);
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
    unmeasured(std::string("not done after 300 s (step: ") + g_step.load() + ")");
  }).detach();

  shell::AppBuilder builder;
  if (kBreakdown) {
    builder.invoke_handler(breakdown_handler);
  } else {
    builder.invoke_handler(zorva::handle_command);
  }
  builder.setup([](shell::Application& app) -> Result<void> {
    auto main = shell::WindowBuilder("main", shell::WindowAddress::app_page("index.html"))
                    .title("ZORVA")
                    .build(app);
    if (!main) return make_error(main.error());
    // After "main": the shell registers its own scheme with its first window.
    build_bare_view();
    return {};
  });
  auto app = builder.build(zorva::build_app_context(zorva::embedded_pages()));
  if (!app) unmeasured("the application could not be built: " + app.error());
  app.value()->run([](shell::Application& a, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Ready) std::thread(measure, std::ref(a)).detach();
  });
}
