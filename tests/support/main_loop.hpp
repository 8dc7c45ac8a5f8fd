// For test programs that wait on the main thread: run the main loop until a
// condition holds (or a time runs out), read a page's answers and wait for page
// conditions the same way, and end the process once the application has given its
// exit code.
#pragma once

#include <glib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "page_text.hpp"
#include "platform/result.hpp"

namespace zorva::testing {

// Runs the default main context on the main thread until condition() holds; false
// when `timeout` passed first. The condition is looked at after every event the
// loop handles and at least every 10 ms, so a state another thread changes without
// waking the loop (a process that ends, a session a pool task takes out) is seen
// too. May be called from inside a handler of the loop: events posted meanwhile
// are handled in the nested run.
template <class F>
bool run_until(F&& condition, std::chrono::milliseconds timeout) {
  if (condition()) return true;
  GMainContext* context = g_main_context_default();
  bool timed_out = false;
  guint limit = g_timeout_add_full(
      G_PRIORITY_HIGH, static_cast<guint>(timeout.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = false;
  while (!(held = condition()) && !timed_out) g_main_context_iteration(context, TRUE);
  g_source_remove(tick);
  if (!timed_out) g_source_remove(limit);
  return held;
}

namespace detail {

// One asynchronous call into a page. The waiting frame and the callback share it,
// so the callback has somewhere to write when the wait gave up first.
template <class T>
struct PageCall {
  std::function<T(GObject*, GAsyncResult*)> finish;
  std::optional<T> result;  // none when finishing the call failed itself
  bool ended = false;

  // A GIO callback: user data is a new std::shared_ptr<PageCall>, deleted here.
  static void done(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<std::shared_ptr<PageCall>> call(static_cast<std::shared_ptr<PageCall>*>(data));
    try {
      (*call)->result = (*call)->finish(source, res);
    } catch (...) {
      // Out of memory: nothing may leave the callback; the waiter gets no answer.
    }
    (*call)->ended = true;
  }
};

// Starts the call with (callback, user data) and waits on the main loop for its
// answer; nullopt when `timeout` passed first or no answer could be made of it.
template <class T, class Start>
std::optional<T> await_page(Start&& start, std::function<T(GObject*, GAsyncResult*)> finish,
                            std::chrono::milliseconds timeout) {
  auto call = std::make_shared<PageCall<T>>();
  call->finish = std::move(finish);
  start(&PageCall<T>::done, new std::shared_ptr<PageCall<T>>(call));
  run_until([&] { return call->ended; }, timeout);
  return std::move(call->result);
}

inline Result<std::string> no_answer(std::chrono::milliseconds timeout) {
  return make_error("the page gave no answer within " + std::to_string(timeout.count()) + " ms");
}

}  // namespace detail

// The text value of a script run in a web view's page, waited for on the main
// loop; nullopt when the script failed or gave no answer within `timeout`.
inline std::optional<std::string> evaluate_on_main(WebKitWebView* view, const std::string& script,
                                                   std::chrono::milliseconds timeout) {
  using Text = std::optional<std::string>;
  auto answer = detail::await_page<Text>(
      [&](GAsyncReadyCallback done, gpointer data) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            done, data);
      },
      [](GObject* source, GAsyncResult* res) -> Text {
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        Text text;
        if (value && !jsc_value_is_undefined(value)) {
          char* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
        }
        if (value) g_object_unref(value);
        return text;
      },
      timeout);
  return answer ? std::move(*answer) : std::nullopt;
}

// The text a script run in a web view's page gives, waited for on the main loop;
// an error says why there is none (the script failed, its value is no text, or no
// answer came within `timeout`).
inline Result<std::string> script_text_on_main(WebKitWebView* view, const std::string& script,
                                               std::chrono::milliseconds timeout) {
  auto answer = detail::await_page<Result<std::string>>(
      [&](GAsyncReadyCallback done, gpointer data) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            done, data);
      },
      [](GObject* source, GAsyncResult* res) {
        GError* err = nullptr;
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        return page_text(v, err);
      },
      timeout);
  return answer ? std::move(*answer) : detail::no_answer(timeout);
}

// The same for the body of an async function: a promise it returns is waited for,
// so a page can say when what it was asked to do is done.
inline Result<std::string> call_text_on_main(WebKitWebView* view, const std::string& body,
                                             std::chrono::milliseconds timeout) {
  auto answer = detail::await_page<Result<std::string>>(
      [&](GAsyncReadyCallback done, gpointer data) {
        webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                       nullptr, nullptr, done, data);
      },
      [](GObject* source, GAsyncResult* res) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            res, &err);
        return page_text(v, err);
      },
      timeout);
  return answer ? std::move(*answer) : detail::no_answer(timeout);
}

// The JSON value of a page expression, read on the main loop.
inline Result<nlohmann::json> page_value(WebKitWebView* view, const std::string& expr,
                                         std::chrono::milliseconds timeout) {
  auto text = script_text_on_main(view, "JSON.stringify((" + expr + ") ?? null)", timeout);
  if (!text) return make_error(text.error());
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return make_error("the page's answer is not JSON: " + *text);
  return parsed;
}

// Waits on the main loop until a page condition holds, asking the page again
// after each event the loop handles; the error holds the page's last answer.
inline Result<void> page_becomes(WebKitWebView* view, const std::string& condition,
                                 std::chrono::milliseconds timeout) {
  std::string last = "never asked";
  bool held = run_until(
      [&] {
        auto v = page_value(view, "!!(" + condition + ")", timeout);
        last = v ? v->dump() : v.error();
        return v && *v == true;
      },
      timeout);
  if (held) return {};
  return make_error("still not so after " + std::to_string(timeout.count()) +
                    " ms (last answer: " + last + ")");
}

// Ends a test program with the application's exit code. Threads the application
// started (session readers, the blocking pool) may still run, so no static
// destructor may run under their feet.
[[noreturn]] inline void end_process(int code) {
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace zorva::testing
