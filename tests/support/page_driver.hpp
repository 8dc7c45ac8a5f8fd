// For test programs that drive real web views from a thread of their own: run a
// script in a window's page and read its value back, poll a page condition, run
// something on the main thread, and count failed checks.
#pragma once

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "page_text.hpp"
#include "platform/result.hpp"
#include "shell/application.hpp"

namespace zorva::testing {

class PageDriver {
 public:
  // name: the program's name, which begins every line it prints.
  PageDriver(shell::Application& app, std::string name,
             std::chrono::seconds eval_timeout = std::chrono::seconds(10),
             std::chrono::seconds wait_timeout = std::chrono::seconds(15))
      : app_(app),
        name_(std::move(name)),
        eval_timeout_(eval_timeout),
        wait_timeout_(wait_timeout) {}

  // Runs a script in the window's page (main thread) and gives its text value.
  Result<std::string> evaluate(const std::string& label, const std::string& script) {
    auto done = std::make_shared<TextPromise>();
    auto answer = done->get_future();
    app_.post([this, label, script, done] {
      auto window = app_.get_window(label);
      WebKitWebView* view = window ? window->webview() : nullptr;
      if (!view) {
        done->set_value(make_error("there is no window \"" + label + "\""));
        return;
      }
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          on_evaluated_text,
                                          new std::shared_ptr<TextPromise>(done));
    });
    if (answer.wait_for(eval_timeout_) != std::future_status::ready) {
      return make_error("the page gave no answer within " + std::to_string(eval_timeout_.count()) +
                        " s");
    }
    return answer.get();
  }

  // The JSON value of a page expression.
  Result<nlohmann::json> value(const std::string& label, const std::string& expr) {
    auto text = evaluate(label, "JSON.stringify((" + expr + ") ?? null)");
    if (!text) return make_error(text.error());
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return make_error("the page's answer is not JSON: " + *text);
    return parsed;
  }

  // Polls a page condition until it holds; false (and a failure noted) on time-out.
  bool wait_until(const std::string& label, const std::string& condition, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + wait_timeout_;
    std::string last = "never asked";
    while (std::chrono::steady_clock::now() < deadline) {
      auto v = value(label, "!!(" + condition + ")");
      if (v && v->is_boolean() && v->get<bool>()) return true;
      last = v ? v->dump() : v.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail(what + ": still not so after " + std::to_string(wait_timeout_.count()) +
         " s (last answer: " + last + ")");
    return false;
  }

  // Runs something on the main thread and waits for it.
  template <class F>
  auto on_main(F&& fn) {
    return app_.ask(std::forward<F>(fn));
  }

  // Prints the outcome and ends the application: 0 when every check passed, else 1.
  void finish() {
    if (failures_ == 0) {
      std::fprintf(stderr, "%s: all checks passed\n", name_.c_str());
    } else {
      std::fprintf(stderr, "%s: %d check(s) failed\n", name_.c_str(), failures_);
    }
    std::fflush(stderr);
    app_.exit(failures_ == 0 ? 0 : 1);
  }

  void fail(const std::string& what) {
    std::fprintf(stderr, "%s: FAIL: %s\n", name_.c_str(), what.c_str());
    std::fflush(stderr);
    ++failures_;
  }
  void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
  }
  int failures() const { return failures_; }

 private:
  shell::Application& app_;
  std::string name_;
  std::chrono::seconds eval_timeout_, wait_timeout_;
  int failures_ = 0;
};

// The body of a test program's driver thread: runs the checks with a driver of its
// own, notes that they ended, and ends the application with their outcome.
template <class Driver, class Checks>
void drive(shell::Application& app, std::atomic<bool>& finished, Checks checks) {
  Driver d(app);
  checks(app, d);
  finished.store(true);
  d.finish();
}

// Whether the program has an X display to show its windows on; says so when not.
inline bool has_display(const char* name) {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return true;
  std::fprintf(stderr,
               "%s: FAIL: DISPLAY is not set; this test needs an X display "
               "(run it under xvfb-run, as scripts/test.sh runs ctest)\n",
               name);
  return false;
}

// Fails the run instead of letting it hang: ends the process after `limit`, naming
// the step it was at.
inline void start_watchdog(const char* name, std::chrono::seconds limit,
                           const std::atomic<const char*>& step) {
  std::thread([name, limit, &step] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "%s: FAIL: watchdog: not finished after %lld s (step: %s)\n", name,
                 static_cast<long long>(limit.count()), step.load());
    std::fflush(nullptr);
    _exit(1);
  }).detach();
}

}  // namespace zorva::testing
