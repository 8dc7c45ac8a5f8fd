// The page bridge's road against a real web view, with an invoke handler of this
// program's own that echoes what reached it.
//
// The page (an embedded page in "main", admitted by the access table) runs the
// whole scenario in one async script; the main loop serves its calls while it
// waits for the findings, and this program checks:
//   - buffers, typed arrays of other element sizes, views with an offset, DataViews
//     and empty buffers reach the handler as exactly their bytes;
//   - text with NULs, characters outside the BMP and control characters reaches it
//     whole;
//   - calls reach the handler in the order the page made them, also when big bodies
//     (read away from the main thread) sit between small ones;
//   - an exception thrown by the handler is answered as an error and the next call
//     is served;
//   - calls answered on other threads, sooner and later than the main thread waits
//     for a quick answer, get exactly their first answer; a call dropped there
//     without one gets the error for that;
//   - two windows of one origin share one bound on the body bytes of calls not
//     answered yet: what one holds leaves the other less, until it is answered.
// Exit code 0 when every check passed; 1 with a line per failed check otherwise.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "checks.hpp"
#include "main/app_context.hpp"
#include "main_loop.hpp"
#include "shell/application.hpp"
#include "shell/invoke.hpp"
#include "shell/window.hpp"
#include "shell_tests.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace shell = zorva::shell;
using zorva::make_error;
using zorva::Result;

std::atomic<const char*> g_step{"start"};

std::mutex g_mutex;
std::vector<std::string> g_arrivals;  // "<command> <seq>" in the order the handler saw them
// zorva_term_resize calls with a JSON body that asked to be held unanswered (main
// thread only), answered when the check lets them go.
std::vector<std::shared_ptr<shell::Responder>> g_held;

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// zorva_term_list: answered from a thread of its own after delay_us, once, three
// times (only the first may reach the page) or not at all.
void answer_elsewhere(shell::Invoke& call) {
  const Json& body = std::get<Json>(call.body);
  std::string mode = body.value("mode", "");
  int delay_us = body.value("delay_us", 0);
  std::thread([responder = call.responder, mode, delay_us]() mutable {
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    if (mode == "once") {
      responder->resolve(Json{{"delay_us", delay_us}});
    } else if (mode == "thrice") {
      responder->resolve("first");
      responder->resolve("second");
      responder->reject("third");
    }
    responder.reset();  // "none": often the last reference, let go on this thread
  }).detach();
}

// Echoes the body: bytes as hex (their sum for big ones), JSON as it came.
bool handle_call(shell::Application&, shell::Invoke& call) {
  if (call.command == "zorva_open") throw std::runtime_error("a fault inside a handler");
  if (call.command == "zorva_term_list") {
    answer_elsewhere(call);
    return true;
  }
  if (const Json* body = std::get_if<Json>(&call.body);
      call.command == "zorva_term_resize" && body && body->contains("pad")) {
    if (body->value("hold", false)) {
      g_held.push_back(call.responder);
    } else {
      call.responder->resolve(Json{{"size", (*body)["pad"].get_ref<const std::string&>().size()}});
    }
    return true;
  }
  Json answer;
  std::string seq;
  if (auto* bytes = std::get_if<shell::Bytes>(&call.body)) {
    std::uint64_t sum = 0;
    for (auto b : bytes->data) sum += b;
    answer = {{"size", bytes->data.size()}, {"sum", sum}};
    if (bytes->data.size() <= 64) answer["hex"] = hex_of(bytes->data);
    seq = bytes->data.empty() ? "-" : std::to_string(bytes->data[0]);
  } else {
    const Json& body = std::get<Json>(call.body);
    answer = {{"json", body}};
    if (body.is_object() && body.contains("seq")) seq = body["seq"].dump();
  }
  {
    std::lock_guard lock(g_mutex);
    g_arrivals.push_back(call.command + " " + seq);
  }
  call.responder->resolve(answer);
  return true;
}

// The page's part, the body of an async function whose promise settles with the
// findings. In the order phase each body carries its sequence number (a buffer in
// its first byte), bodies of 200 KiB and 512 KiB among small ones.
const char* kScenario = R"JS(
  const bt = window.__bt = { done: false };
  const ask = (cmd, args) => __zorvaBridge.invoke(cmd, args).then(v => v, e => ({ error: String(e) }));
  const buf = new ArrayBuffer(6);
  new Uint8Array(buf).set([10, 11, 12, 13, 14, 15]);
  bt.bytes = await Promise.all([
    ask('zorva_term_input', new Uint8Array([0, 1, 127, 128, 255])),
    ask('zorva_term_input', new Uint8Array([9, 8, 7, 6, 5]).subarray(1, 4)),
    ask('zorva_term_input', new DataView(buf, 2, 3)),
    ask('zorva_term_input', buf),
    ask('zorva_term_input', new Int16Array([-1, 256])),
    ask('zorva_term_input', new Uint8Array(0)),
    ask('zorva_term_input', new Float64Array([1])),
  ]);
  const big = new Uint8Array(3 * 1024 * 1024 + 1);
  for (let i = 0; i < big.length; ++i) big[i] = i % 251;
  bt.bigBytes = await ask('zorva_term_input', big);
  bt.text = await ask('zorva_term_look_set', { t: 'a\u0000b\ud83d\ude00\u0001\u2028"\\' });

  const pad = 'x'.repeat(200 * 1024);
  const order = [];
  for (let seq = 1; seq <= 12; ++seq) {
    if (seq % 4 === 2) order.push(ask('zorva_term_look_set', { seq: seq, pad: pad }));
    else if (seq % 4 === 3) {
      const b = new Uint8Array(512 * 1024); b[0] = seq; order.push(ask('zorva_term_resize', b));
    } else order.push(ask('zorva_term_look_set', { seq: seq }));
  }
  bt.order = (await Promise.all(order)).length;
  const elsewhere = [];
  for (let round = 0; round < 5; ++round) {
    for (const mode of ['once', 'thrice', 'none']) {
      for (const delay of [0, 10, 40, 60, 200, 5000]) {
        elsewhere.push(ask('zorva_term_list', { mode: mode, delay_us: delay })
          .then(v => ({ mode: mode, delay: delay, v: v })));
      }
    }
  }
  bt.elsewhere = await Promise.all(elsewhere);
  bt.fault = await ask('zorva_open', {});
  bt.after = await ask('zorva_term_look_set', { seq: 99 });
  bt.done = true;
  return JSON.stringify(bt);
)JS";

// What a body of 12 MiB does to a page's calls: as the page asks it.
const char* kBigCall = R"JS(
  const pad = 'x'.repeat(12 * 1024 * 1024);
  const ask = (hold) => __zorvaBridge.invoke('zorva_term_resize', { hold: hold, pad: pad })
    .then(v => v, e => ({ error: String(e) }));
)JS";

// "main" holds two calls of 12 MiB unanswered; a second window of the same origin
// ("chat-1", the same embedded page) then has less than 12 MiB left of the origin's
// 32 MiB, and its call is refused at once. Once main's calls are answered, its
// call goes through.
void check_one_budget_per_origin(shell::Application& app, zorva::testing::Checks& c,
                                 WebKitWebView* main_view) {
  g_step.store("a second window of the origin opens");
  auto second = shell::WindowBuilder("chat-1", shell::WindowAddress::app_page("index.html"))
                    .title("ZORVA")
                    .build(app);
  WebKitWebView* view = second ? second->webview() : nullptr;
  c.check(view != nullptr, "a second window opened");
  if (!view) return;
  auto ready = zorva::testing::page_becomes(
      view, "document.readyState === 'complete' && !!window.__zorvaBridge", 30s);
  c.check(ready.ok(), "the second window's page loaded");
  if (!ready) return;

  g_step.store("the first window holds two big calls");
  zorva::testing::evaluate_on_main(
      main_view,
      std::string("(() => {") + kBigCall + "window.__held = [ask(true), ask(true)]; return 1; })()",
      30s);
  c.check(zorva::testing::run_until([] { return g_held.size() == 2; }, 30000ms),
          "the first window's two calls are held: " + std::to_string(g_held.size()));

  g_step.store("the second window's call meets the origin's bound");
  auto refused = zorva::testing::call_text_on_main(
      view, std::string(kBigCall) + "return JSON.stringify(await ask(false));", 30s);
  c.check(refused && Json::parse(*refused, nullptr, false) ==
                         Json({{"error",
                                "the arguments of command `zorva_term_resize` could not be "
                                "read: more than 33554432 bytes of this page's arguments "
                                "are in progress"}}),
          "the second window's call is refused while the first holds the origin's bytes: " +
              (refused ? *refused : refused.error()));

  g_step.store("the held calls are answered");
  for (auto& r : g_held) r->resolve(nullptr);
  g_held.clear();
  auto answered = zorva::testing::call_text_on_main(
      main_view, "return JSON.stringify(await Promise.all(window.__held));", 30s);
  c.check(answered && *answered == "[null,null]",
          "the held calls were answered: " + (answered ? *answered : answered.error()));
  auto taken = zorva::testing::call_text_on_main(
      view, std::string(kBigCall) + "return JSON.stringify(await ask(false));", 30s);
  c.check(taken && *taken == R"({"size":12582912})",
          "then the second window's call goes through: " + (taken ? *taken : taken.error()));
}

// Runs on the main thread, inside the loop's set-up step; the page's calls are
// served by the nested runs of the loop while it waits.
int drive(shell::Application& app) {
  zorva::testing::Checks c("bridge_test");
  auto window = app.get_window("main");
  WebKitWebView* view = window ? window->webview() : nullptr;
  if (!view) {
    c.fail("there is no window \"main\"");
    return c.outcome();
  }
  g_step.store("the page loads");
  auto ready = zorva::testing::page_becomes(
      view, "document.readyState === 'complete' && !!window.__zorvaBridge", 30s);
  c.check(ready.ok(),
          "the page with the bridge loaded: " + (ready ? std::string() : ready.error()));
  if (!ready) return c.outcome();
  g_step.store("the scenario runs");
  auto findings = zorva::testing::call_text_on_main(view, kScenario, 45s);
  Json bt = findings ? Json::parse(*findings, nullptr, false) : Json();
  if (!bt.is_object()) {
    // What the page found before it stopped, for the checks below to name.
    auto partial = zorva::testing::page_value(view, "window.__bt", 10s);
    c.fail("the scenario did not finish: " + (findings ? *findings : findings.error()));
    bt = partial && partial->is_object() ? *partial : Json::object();
  }
  c.check(bt.value("done", false), "the scenario finished: " + bt.dump());

  g_step.store("the findings are checked");
  const Json expected_bytes = Json::array({
      {{"size", 5}, {"sum", 511}, {"hex", "00017f80ff"}},
      {{"size", 3}, {"sum", 21}, {"hex", "080706"}},
      {{"size", 3}, {"sum", 39}, {"hex", "0c0d0e"}},
      {{"size", 6}, {"sum", 75}, {"hex", "0a0b0c0d0e0f"}},
      {{"size", 4}, {"sum", 511}, {"hex", "ffff0001"}},
      {{"size", 0}, {"sum", 0}, {"hex", ""}},
      {{"size", 8}, {"sum", 303}, {"hex", "000000000000f03f"}},
  });
  c.check(bt["bytes"] == expected_bytes, "buffers arrive as their bytes: " + bt["bytes"].dump());
  std::uint64_t big_sum = 0;
  const std::size_t big_size = 3 * 1024 * 1024 + 1;
  for (std::size_t i = 0; i < big_size; ++i) big_sum += i % 251;
  c.check(bt["bigBytes"] == Json({{"size", big_size}, {"sum", big_sum}}),
          "a big buffer arrives whole: " + bt["bigBytes"].dump());
  c.check(
      bt["text"] ==
          Json({{"json", {{"t", std::string("a\0b\xF0\x9F\x98\x80\x01\xE2\x80\xA8\"\\", 13)}}}}),
      "text arrives whole: " + bt["text"].dump());
  c.check(
      bt["fault"] == Json({{"error", "the command `zorva_open` failed: a fault inside a handler"}}),
      "a handler's exception is answered as an error: " + bt["fault"].dump());
  c.check(bt["after"] == Json({{"json", {{"seq", 99}}}}), "the next call is served");
  c.check(bt["elsewhere"].is_array() && bt["elsewhere"].size() == 90,
          "every call answered elsewhere was answered: " + bt["elsewhere"].dump());
  for (const auto& e : bt["elsewhere"]) {
    std::string mode = e.value("mode", "");
    Json want = mode == "once"     ? Json{{"delay_us", e["delay"]}}
                : mode == "thrice" ? Json("first")
                                   : Json{{"error", "the command ended without an answer"}};
    c.check(e["v"] == want, "answered elsewhere (" + mode + "): " + e.dump());
  }

  std::vector<std::string> expected_order;
  for (int seq = 1; seq <= 12; ++seq) {
    expected_order.push_back((seq % 4 == 3 ? "zorva_term_resize " : "zorva_term_look_set ") +
                             std::to_string(seq));
  }
  std::vector<std::string> order;
  {
    std::lock_guard lock(g_mutex);
    for (const auto& a : g_arrivals) {
      bool ordered_bytes = a.rfind("zorva_term_resize ", 0) == 0;
      bool ordered_json = a.rfind("zorva_term_look_set ", 0) == 0 && a != "zorva_term_look_set " &&
                          a != "zorva_term_look_set 99";
      if (ordered_bytes || ordered_json) order.push_back(a);
    }
  }
  c.check(order == expected_order,
          "calls reach the handler in the page's order: " + Json(order).dump());

  check_one_budget_per_origin(app, c, view);
  return c.outcome();
}

}  // namespace

int run_bridge_test() {
  if (!zorva::testing::has_display("bridge_test")) return 2;
  zorva::testing::start_watchdog("bridge_test", 100s, g_step);

  shell::AppBuilder builder;
  builder.invoke_handler(handle_call).setup([](shell::Application& app) -> Result<void> {
    auto main = shell::WindowBuilder("main", shell::WindowAddress::app_page("index.html"))
                    .title("ZORVA")
                    .build(app);
    if (!main) return make_error(main.error());
    app.exit(drive(app));
    return {};
  });
  zorva::testing::build_and_run("bridge_test", builder,
                                zorva::build_app_context(zorva::embedded_pages()));
}
