// Page-bridge round trips against bare WebKit script messages, in one run.
//
// The program starts the way the application does: the companion server (the
// folder in ZORVA_SOURCE) is launched by the product's own launcher, which opens
// "main" on its home page; "main" then follows the link to the first project room,
// so the calls come from a real project page with the page scripts users get.
//
// bridge:    a page calls zorva_term_look_set through the page bridge; the call takes
//            the product's whole road (invoke key, access check, the application's
//            command handler, a task on the run time, the answer back on the main
//            thread, the answer's JSON read in the page).
// text echo: the baseline. A second web view of the same web context, without the
//            application's page scripts, shows the same page; it posts the text of a
//            call (the same lines and JSON body the bridge sends) through the page
//            module's post function, which every main frame of the context gets, and
//            its native side answers with the body, as the application answers a
//            call: the same user messages both ways, the answer parsed. That is the
//            transport work of a bridge call, nothing more.
// Both are measured on two pages: the project room ("project", what users call
// from) and the splash page of the own scheme ("splash").
//
// 16 pages at once: sixteen windows on the project room (main and zorva-1 ...
// zorva-15, each its own web process) call in a loop at the same time; against
// sixteen bare views on the same page doing the text echo at the same time. The
// native clock times the whole (calls per second in total); each page times its
// own loop (time per call, as that page saw it).
//
// The pages' clock: WebKit gives pages that are not cross-origin isolated a 1 ms
// clock, several times one round trip. So with such a clock the loop times groups
// of calls in a row (100 by default) and each group gives its time per round trip:
// those figures come in steps of 0.01 ms. Medians are over the groups. After
// warm-up, the sides run in blocks whose order turns from block to block, so
// drifting machine load falls on all of them alike.
//
// BREAKDOWN=1 adds, for finding where the bridge's time goes:
//   bridge at once: the same calls from the project page, answered on the main
//                   thread inside the handler (same body steps), without the task;
//   hop:            the bare hop main thread -> task pool -> main thread, timed natively.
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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "main/app_context.hpp"
#include "main/app_window.hpp"
#include "main/command_dispatch.hpp"
#include "main/companion_server.hpp"
#include "main/sidecar.hpp"
#include "page_extension/wire.hpp"
#include "page_text.hpp"
#include "platform/task_runtime.hpp"
#include "platform/url.hpp"
#include "shell/application.hpp"
#include "shell/args.hpp"
#include "shell/window.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/terminal_look.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace shell = zorva::shell;
namespace wire = zorva::wire;
using zorva::make_error;
using zorva::Result;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

const int kRounds = env_int("ROUNDS", 6000);        // counted round trips per side
const int kBlocks = env_int("BLOCKS", 30);          // blocks per side, in turning order
const int kWarmup = env_int("WARMUP", 500);         // uncounted round trips per side, first
const int kBatch = env_int("BATCH", 0);             // round trips per timed group; 0: by the clock
const int kPages = env_int("PAGES", 16);            // pages at once; 1 leaves that part out
const int kPageCalls = env_int("PAGE_CALLS", 500);  // calls of each page per parallel run
const int kPageRuns = env_int("PAGE_RUNS", 5);      // parallel runs per side
const bool kBreakdown = env_int("BREAKDOWN", 0) == 1;
constexpr auto kWatchdog = 600s;
constexpr auto kCallTimeout = 60s;
constexpr const char* kSplashPage = "zorva://localhost/index.html";
constexpr const char* kSplashLabel = "zorva-90";  // an app window showing an own page

std::atomic<const char*> g_step{"start"};
std::atomic<bool> g_answer_at_once{false};  // breakdown mode: the current block's road
std::vector<WebKitWebView*> g_bare;         // main thread only; [0] splash, then project pages

[[noreturn]] void unmeasured(const std::string& why) {
  std::fprintf(stderr, "bridge: could not measure: %s\n", why.c_str());
  std::fflush(nullptr);
  _exit(2);
}

// ------------------------------------------------------------------ native sides

// The baseline's whole native part: the call's body goes back as its answer, in the
// reply the application gives a call (an answer with a text).
gboolean on_echo(WebKitWebView*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), wire::kInvoke) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  gsize size = 0;
  const char* data = params && g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kInvokeType))
                         ? static_cast<const char*>(g_variant_get_fixed_array(params, &size, 1))
                         : nullptr;
  std::string_view text(data ? data : "", data ? size : 0);
  std::size_t at = 0;
  for (int line = 0; line < 4 && at != std::string_view::npos; ++line) {
    at = text.find('\n', at);
    if (at != std::string_view::npos) ++at;
  }
  std::string body(at == std::string_view::npos ? std::string_view() : text.substr(at));
  webkit_user_message_send_reply(
      message, webkit_user_message_new(wire::kAnswer, g_variant_new_string(body.c_str())));
  return TRUE;
}

// In the application's own web context, where its scheme is served (the baseline's
// splash page is an own page) and the page module is loaded.
WebKitWebView* build_bare_view(shell::Application& app, const std::string& uri) {
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(), nullptr));
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_echo), nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare");
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(win);
  return view;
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

// A page to run script in: a window of the application by label, or a bare view.
struct PageRef {
  bool bare = false;
  std::string label;  // bridge pages
  size_t index = 0;   // bare pages
};

std::future<Result<std::string>> start_call(shell::Application& app, const PageRef& page,
                                            const std::string& body) {
  auto done = std::make_shared<CallPromise>();
  auto answer = done->get_future();
  app.post([&app, page, body, done] {
    WebKitWebView* view = nullptr;
    if (page.bare) {
      view = page.index < g_bare.size() ? g_bare[page.index] : nullptr;
    } else if (auto w = app.get_window(page.label)) {
      view = w->webview();
    }
    if (!view) {
      done->set_value(make_error("the web view is gone"));
      return;
    }
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_called_text,
                                                   new std::shared_ptr<CallPromise>(done));
  });
  return answer;
}

Result<std::string> wait_call(std::future<Result<std::string>>& answer) {
  if (answer.wait_for(kCallTimeout) != std::future_status::ready) {
    return make_error("the page gave no answer within 60 s");
  }
  return answer.get();
}

// Runs an async function body in a page and waits for the text it resolves with;
// nothing polls the page meanwhile, so the round trips run undisturbed.
Result<std::string> call_in_page(shell::Application& app, const PageRef& page,
                                 const std::string& body) {
  auto answer = start_call(app, page, body);
  return wait_call(answer);
}

bool page_ready(shell::Application& app, const PageRef& page, const std::string& href_start) {
  std::string probe =
      "return String(document.readyState === 'complete' && location.href.startsWith(" +
      Json(href_start).dump() + ") && " +
      (page.bare ? "typeof window.__zorvaPost === 'function');" : "!!window.__zorvaBridge);");
  auto r = call_in_page(app, page, probe);
  return r && *r == "true";
}

void wait_ready(shell::Application& app, const PageRef& page, const std::string& href_start) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!page_ready(app, page, href_start)) {
    if (std::chrono::steady_clock::now() > deadline) {
      unmeasured("a page did not load within 60 s: " + (page.bare ? "bare " : page.label) + " " +
                 href_start);
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The step of a page's clock.
double timer_step(shell::Application& app, const PageRef& page) {
  auto r = call_in_page(app, page,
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

// The one call each side makes in its loop, and the check of its answer. The look
// is what a project page reports: a few colours and a font.
std::string one_call(bool bare) {
  // The round trip's number rides in a colour the look filter keeps (`muted`), so the
  // stored look tells which call reached the product's body last.
  const char* make =
      "const muted = '#' + i.toString(16).padStart(6, '0');"
      "const look = { scheme: 'dark', font: 'ui-monospace, Menlo, monospace',"
      "               line: 'rgba(255, 255, 255, 0.07)', hover: 'rgba(255, 255, 255, 0.05)',"
      "               muted: muted, theme: { background: 'rgb(5, 6, 5)',"
      "               foreground: 'rgb(154, 161, 151)', cursor: 'rgb(52, 211, 153)' } };";
  if (bare) {
    return std::string(make) +
           "const text = 'j\\nkey\\ntoken\\n\"zorva_term_look_set\"\\n' +"
           " JSON.stringify({ look: look });"
           "const v = JSON.parse(await new Promise(function (resolve, reject) {"
           "  window.__zorvaPost(text, function (reply) {"
           "    if (typeof reply === 'string') resolve(reply); else reject('no answer');"
           "  });"
           "}));"
           "if (!v || !v.look || v.look.muted !== muted) throw new Error('echo gave ' + "
           "JSON.stringify(v));";
  }
  return std::string(make) +
         "const v = await window.__zorvaBridge.invoke('zorva_term_look_set', { look: look });"
         "if (v !== null) throw new Error('answered ' + JSON.stringify(v));";
}

std::string timed_loop(bool bare, int groups, int batch) {
  return "const times = [];"
         "let i = 0;"
         "for (let g = 0; g < " +
         std::to_string(groups) +
         "; ++g) {"
         "  const t0 = performance.now();"
         "  for (let k = 0; k < " +
         std::to_string(batch) + "; ++k, ++i) {" + one_call(bare) +
         "  }"
         "  times.push((performance.now() - t0) / " +
         std::to_string(batch) +
         ");"
         "}"
         "return JSON.stringify(times);";
}

struct Side {
  std::string name;
  PageRef page;
  bool at_once = false;
  std::vector<double> times;
  std::vector<double> block_medians;  // one per block, for ratios of blocks run side by side
};

std::vector<double> run_block(shell::Application& app, Side& side, int groups, int batch) {
  g_answer_at_once.store(side.at_once);
  auto r = call_in_page(app, side.page, timed_loop(side.page.bare, groups, batch));
  g_answer_at_once.store(false);
  if (!r) unmeasured(side.name + " round trips: " + r.error());
  auto parsed = Json::parse(*r, nullptr, false);
  if (!parsed.is_array() || parsed.size() != static_cast<size_t>(groups)) {
    unmeasured(side.name + " round trips: unreadable times");
  }
  std::vector<double> out;
  for (const auto& t : parsed) out.push_back(t.get<double>());
  return out;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(pos);
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

void describe(const Side& side, int batch) {
  const auto& t = side.times;
  double sum = 0;
  for (double x : t) sum += x;
  std::printf(
      "bridge: %s (ms per round trip, over %zu %s): p10 %.3f, median %.3f, p90 %.3f, "
      "mean %.3f\n",
      side.name.c_str(), t.size(), batch == 1 ? "round trips" : "groups", quantile(t, 0.10),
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
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count());
        });
      });
    });
    if (took.wait_for(10s) != std::future_status::ready) unmeasured("the hop did not come back");
    hops.push_back(took.get());
  }
  std::printf(
      "bridge: hop main thread -> task pool -> main thread (native clock, ms): "
      "p10 %.4f, median %.4f, p90 %.4f\n",
      quantile(hops, 0.1), quantile(hops, 0.5), quantile(hops, 0.9));
}

// ------------------------------------------------------------------ many pages at once

struct ParallelRun {
  double calls_per_s;
  double ms_per_call;  // median over the pages of each page's own time per call
};

ParallelRun run_parallel(shell::Application& app, const std::vector<PageRef>& pages, int calls) {
  const bool bare = pages.front().bare;
  std::string body =
      "const t0 = performance.now();"
      "for (let i = 0; i < " +
      std::to_string(calls) + "; ++i) {" + one_call(bare) +
      "}"
      "return String((performance.now() - t0) / " +
      std::to_string(calls) + ");";
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<Result<std::string>>> answers;
  for (const auto& p : pages) answers.push_back(start_call(app, p, body));
  std::vector<double> per_call;
  for (auto& a : answers) {
    auto r = wait_call(a);
    if (!r) unmeasured(std::string(bare ? "bare" : "bridge") + " pages at once: " + r.error());
    per_call.push_back(std::atof(r->c_str()));
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {static_cast<double>(calls) * static_cast<double>(pages.size()) / wall,
          quantile(per_call, 0.5)};
}

void measure_pages_at_once(shell::Application& app, const std::string& room) {
  g_step = "opening the pages";
  std::vector<PageRef> bridge_pages{{false, "main", 0}};
  std::vector<PageRef> bare_pages;
  auto url = zorva::platform::Url::parse(room);
  if (!url.ok()) unmeasured("the room's address does not parse: " + room);
  for (int k = 1; k < kPages; ++k) {
    std::string label = "zorva-" + std::to_string(k);
    auto made = app.ask([&app, &label, &url] { return zorva::build_app_window(app, label, *url); });
    if (!made) unmeasured("window " + label + ": " + made.error());
    bridge_pages.push_back({false, label, 0});
  }
  for (int k = 0; k < kPages; ++k) {
    size_t index = app.ask([&app, &room] {
      g_bare.push_back(build_bare_view(app, room));
      return g_bare.size() - 1;
    });
    bare_pages.push_back({true, {}, index});
  }
  for (const auto& p : bridge_pages) wait_ready(app, p, room);
  for (const auto& p : bare_pages) wait_ready(app, p, room);

  g_step = "pages at once";
  (void)run_parallel(app, bridge_pages, std::max(1, kPageCalls / 5));
  (void)run_parallel(app, bare_pages, std::max(1, kPageCalls / 5));
  std::vector<double> bridge_rate, bridge_ms, bare_rate, bare_ms;
  for (int r = 0; r < kPageRuns; ++r) {
    // The order turns from run to run.
    for (int k = 0; k < 2; ++k) {
      bool bare = (r + k) % 2 == 1;
      auto got = run_parallel(app, bare ? bare_pages : bridge_pages, kPageCalls);
      (bare ? bare_rate : bridge_rate).push_back(got.calls_per_s);
      (bare ? bare_ms : bridge_ms).push_back(got.ms_per_call);
    }
  }
  auto list = [](const std::vector<double>& v, const char* fmt) {
    std::string out;
    char buf[32];
    for (double x : v) {
      std::snprintf(buf, sizeof buf, fmt, x);
      out += (out.empty() ? "" : " ") + std::string(buf);
    }
    return out;
  };
  std::printf("bridge: %d pages at once, %d calls each per run, %d runs a side\n", kPages,
              kPageCalls, kPageRuns);
  std::printf(
      "bridge: %d pages at once, bridge: calls/s per run %s; ms per call (median page) %s\n",
      kPages, list(bridge_rate, "%.0f").c_str(), list(bridge_ms, "%.3f").c_str());
  std::printf(
      "bridge: %d pages at once, text echo: calls/s per run %s; ms per call (median page) %s\n",
      kPages, list(bare_rate, "%.0f").c_str(), list(bare_ms, "%.3f").c_str());
  std::vector<double> paired;
  for (size_t r = 0; r < bridge_rate.size(); ++r) paired.push_back(bare_rate[r] / bridge_rate[r]);
  std::printf(
      "bridge: %d pages at once: bridge median %.0f calls/s (%.3f ms per call), text echo "
      "median %.0f calls/s (%.3f ms per call), ratio of rates %.2f; run by run: median "
      "%.2f (%.2f-%.2f)\n",
      kPages, quantile(bridge_rate, 0.5), quantile(bridge_ms, 0.5), quantile(bare_rate, 0.5),
      quantile(bare_ms, 0.5), quantile(bare_rate, 0.5) / quantile(bridge_rate, 0.5),
      quantile(paired, 0.5), quantile(paired, 0), quantile(paired, 1));
}

// ------------------------------------------------------------------ the run

// The first project room, as the home page links it; "main" goes there the way a
// user's click takes it.
std::string open_project_room(shell::Application& app) {
  g_step = "waiting for the companion server's home page";
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string room;
  while (room.empty()) {
    if (std::chrono::steady_clock::now() > deadline) unmeasured("no project room within 60 s");
    if (app.get_window("main")) {
      auto r = call_in_page(app, {false, "main", 0},
                            "const a = document.querySelector('#link-room');"
                            "return document.readyState === 'complete' && a ? a.href : '';");
      if (r && !r->empty()) room = *r;
    }
    if (room.empty()) std::this_thread::sleep_for(100ms);
  }
  auto r = call_in_page(app, {false, "main", 0},
                        "document.querySelector('#link-room').click(); return 'went';");
  if (!r) unmeasured("main could not go to the room: " + r.error());
  wait_ready(app, {false, "main", 0}, room);
  return room;
}

void measure(shell::Application& app) {
  std::string room = open_project_room(app);
  g_step = "waiting for the pages";
  size_t bare_project = app.ask([&app, &room] {
    g_bare.push_back(build_bare_view(app, kSplashPage));
    g_bare.push_back(build_bare_view(app, room));
    return g_bare.size() - 1;
  });
  PageRef splash{false, kSplashLabel, 0}, bare_splash{true, {}, 0};
  PageRef project{false, "main", 0}, bare_room{true, {}, bare_project};
  wait_ready(app, splash, kSplashPage);
  wait_ready(app, bare_splash, kSplashPage);
  wait_ready(app, bare_room, room);
  // The splash page animates without end; its frames would load the machine (and the
  // main loop) while the round trips are timed. Both splash pages drop it alike.
  for (const auto& p : {splash, bare_splash}) {
    auto r = call_in_page(app, p, "document.body.textContent = ''; return 'cleared';");
    if (!r) unmeasured("the splash pages could not be cleared: " + r.error());
  }

  // A clock of 10 us or finer times every round trip alone; a coarser one, groups
  // whose figures come in steps of at most 0.01 ms.
  double step = std::max(timer_step(app, project), timer_step(app, splash));
  int batch = kBatch > 0 ? kBatch : step <= 0.01 ? 1 : static_cast<int>(std::ceil(step / 0.01));
  if (kRounds % (batch * kBlocks) != 0) {
    unmeasured("ROUNDS must be a multiple of BLOCKS x the group size (" +
               std::to_string(batch * kBlocks) + ")");
  }
  int groups = kRounds / (batch * kBlocks);
  std::printf(
      "bridge: project page %s; page clock step %.4f ms, so the figures come in steps of "
      "%.4f ms; %d round trips per side, timed in groups of %d, in %d blocks per side, "
      "after %d warm-up round trips per side\n",
      room.c_str(), step, step / batch, kRounds, batch, kBlocks, kWarmup);

  std::vector<Side> sides = {{"project page, bridge", project, false, {}, {}},
                             {"project page, text echo", bare_room, false, {}, {}},
                             {"splash page, bridge", splash, false, {}, {}},
                             {"splash page, text echo", bare_splash, false, {}, {}}};
  if (kBreakdown) sides.push_back({"project page, bridge at once", project, true, {}, {}});
  const int n = static_cast<int>(sides.size());

  g_step = "warm-up";
  for (auto& side : sides) (void)run_block(app, side, std::max(1, kWarmup / batch), batch);

  g_step = "measuring";
  // Each block runs every side once; the order turns, forwards and backwards, from
  // block to block, so no side always follows the same one.
  for (int b = 0; b < kBlocks; ++b) {
    for (int k = 0; k < n; ++k) {
      int which = (b + (b % 2 == 0 ? k : n - k)) % n;
      auto t = run_block(app, sides[which], groups, batch);
      sides[which].times.insert(sides[which].times.end(), t.begin(), t.end());
      sides[which].block_medians.push_back(quantile(t, 0.5));
    }
  }

  // The product's body really ran: the look holds the last round trip's number.
  Json stored = zorva::terminal_look().get();
  char last[16];
  std::snprintf(last, sizeof last, "#%06x", static_cast<unsigned>(groups * batch - 1));
  if (!stored.is_object() || stored.value("muted", std::string()) != last) {
    unmeasured("the bridge calls did not reach the product's body (look: " + stored.dump() + ")");
  }

  for (const auto& side : sides) describe(side, batch);
  if (kBreakdown) {
    g_step = "hop";
    measure_hop(app);
  }
  for (int k = 0; k + 1 < 4; k += 2) {
    double bridge = quantile(sides[k].times, 0.5), echo = quantile(sides[k + 1].times, 0.5);
    if (echo <= 0) unmeasured("a text echo median is zero: the page clock is too coarse");
    // The machine's load drifts; blocks run next to each other saw much the same
    // load, so the ratio of each such pair is steadier than the ratio of medians.
    std::vector<double> paired;
    for (size_t b = 0; b < sides[k].block_medians.size(); ++b) {
      double e = sides[k + 1].block_medians[b];
      if (e > 0) paired.push_back(sides[k].block_medians[b] / e);
    }
    std::printf(
        "bridge: %s: median %.3f ms, text echo median %.3f ms, ratio %.2f; block by block: "
        "median %.2f (p10 %.2f, p90 %.2f) (goal <= 1.2%s)\n",
        sides[k].page.label == "main" ? "project page" : "splash page", bridge, echo, bridge / echo,
        quantile(paired, 0.5), quantile(paired, 0.1), quantile(paired, 0.9),
        sides[k].page.label == "main" ? ", median goal < 0.35 ms" : "");
  }
  std::fflush(nullptr);

  if (kPages > 1) measure_pages_at_once(app, room);
  std::fflush(nullptr);
  app.exit(0);
}

}  // namespace

int main() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr,
                 "bridge: could not measure: DISPLAY is not set (run bench/bridge.sh, "
                 "or the program under xvfb-run)\n");
    return 2;
  }
  const char* source = std::getenv("ZORVA_SOURCE");
  if (!source || !*source) {
    std::fprintf(stderr,
                 "bridge: could not measure: ZORVA_SOURCE names no companion server "
                 "(run bench/bridge.sh)\n");
    return 2;
  }
  std::thread([] {
    std::this_thread::sleep_for(kWatchdog);
    unmeasured(std::string("not done after 600 s (step: ") + g_step.load() + ")");
  }).detach();

  shell::AppBuilder builder;
  builder.invoke_handler(kBreakdown ? shell::CommandHandler(breakdown_handler)
                                    : shell::CommandHandler(zorva::handle_command));
  builder.manage(std::make_shared<zorva::Sidecar>());
  // Where the launcher notes the companion server's address, as the application has it.
  builder.manage(std::make_shared<zorva::ServerAddress>());
  builder.setup([](shell::Application& app) -> Result<void> {
    auto splash = shell::WindowBuilder(kSplashLabel, shell::WindowAddress::app_page("index.html"))
                      .title("ZORVA")
                      .build(app);
    if (!splash) return make_error(splash.error());
    // The product's own start: the companion server, then "main" on its address.
    std::thread(zorva::launch_companion_server, std::ref(app)).detach();
    return {};
  });
  auto app = builder.build(zorva::build_app_context(zorva::embedded_pages()));
  if (!app) unmeasured("the application could not be built: " + app.error());
  int code = app.value()->run([](shell::Application& a, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Ready) std::thread(measure, std::ref(a)).detach();
  });
  // The measuring thread and the application's own may still run: no static
  // destructors under their feet.
  std::fflush(nullptr);
  _exit(code);
}
