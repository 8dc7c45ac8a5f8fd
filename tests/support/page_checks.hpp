// For test programs that check real web views from the main thread: run a script
// in a window's page, read a page expression's value and wait for a page
// condition, each waited for on the main loop (which serves the page's calls
// meanwhile), noting failed checks under the program's name.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "checks.hpp"
#include "main_loop.hpp"
#include "platform/result.hpp"
#include "shell/application.hpp"

namespace zorva::testing {

class PageChecks : public Checks {
 public:
  PageChecks(shell::Application& app, std::string name,
             std::chrono::milliseconds eval_timeout = std::chrono::seconds(10),
             std::chrono::milliseconds wait_timeout = std::chrono::seconds(15))
      : Checks(std::move(name)),
        app_(app),
        eval_timeout_(eval_timeout),
        wait_timeout_(wait_timeout) {}

  // The web view of the window, or null when there is none.
  WebKitWebView* view(const std::string& label) {
    auto window = app_.get_window(label);
    return window ? window->webview() : nullptr;
  }

  // Runs a script in the window's page and gives its text value.
  Result<std::string> evaluate(const std::string& label, const std::string& script) {
    WebKitWebView* v = view(label);
    if (!v) return make_error("there is no window \"" + label + "\"");
    return script_text_on_main(v, script, eval_timeout_);
  }

  // The JSON value of a page expression.
  Result<nlohmann::json> value(const std::string& label, const std::string& expr) {
    WebKitWebView* v = view(label);
    if (!v) return make_error("there is no window \"" + label + "\"");
    return page_value(v, expr, eval_timeout_);
  }

  // Waits until a page condition holds; false (and a failure noted) when it did not
  // within the wait time, or within `limit` when one is given.
  bool wait_until(const std::string& label, const std::string& condition, const std::string& what,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    if (limit.count() == 0) limit = wait_timeout_;
    WebKitWebView* v = view(label);
    if (!v) {
      fail(what + ": there is no window \"" + label + "\"");
      return false;
    }
    auto held = page_becomes(v, condition, limit);
    if (!held) fail(what + ": " + held.error());
    return held.ok();
  }

  std::chrono::milliseconds wait_timeout() const { return wait_timeout_; }

 private:
  shell::Application& app_;
  std::chrono::milliseconds eval_timeout_, wait_timeout_;
};

}  // namespace zorva::testing
