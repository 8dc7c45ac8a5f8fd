// For test programs that wait on the main thread: run the main loop until a
// condition holds (or a time runs out), read a page's answer the same way, and
// end the process once the application has given its exit code.
#pragma once

#include <glib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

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

// The text value of a script run in a web view's page, waited for on the main
// loop; nullopt when the script failed or gave no answer within `timeout`.
inline std::optional<std::string> evaluate_on_main(WebKitWebView* view, const std::string& script,
                                                   std::chrono::milliseconds timeout) {
  struct Answer {
    bool done = false;
    std::optional<std::string> text;
  };
  // Owned by the callback when the wait gives up first, else by this frame.
  auto* answer = new Answer;
  auto* waiting = new bool(true);
  struct Call {
    Answer* answer;
    bool* waiting;
  };
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (*call->waiting) {
          if (value && !jsc_value_is_undefined(value)) {
            char* s = jsc_value_to_string(value);
            call->answer->text = s ? s : "";
            g_free(s);
          }
          call->answer->done = true;
        } else {
          delete call->answer;
          delete call->waiting;
        }
        if (value) g_object_unref(value);
        delete call;
      },
      new Call{answer, waiting});
  run_until([&] { return answer->done; }, timeout);
  if (!answer->done) {
    *waiting = false;  // the callback frees both when it comes
    return std::nullopt;
  }
  std::optional<std::string> text = std::move(answer->text);
  delete answer;
  delete waiting;
  return text;
}

// Ends a test program with the application's exit code. Threads the application
// started (session readers, the blocking pool) may still run, so no static
// destructor may run under their feet.
[[noreturn]] inline void end_process(int code) {
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace zorva::testing
