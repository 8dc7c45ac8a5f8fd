#include "main/browser_panel.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <future>
#include <vector>

#include "main/command_dispatch.hpp"
#include "main/stdout_lines.hpp"
#include "main/zoom.hpp"
#include "platform/task_runtime.hpp"
#include "shell/application.hpp"
#include "shell/args.hpp"
#include "terminal/page_bounds.hpp"

namespace zorva {

namespace {

constexpr std::string_view kTabPrefix = "browser-";
constexpr double kBrowserLinesAtOnce = 8;

// Answers the call with the outcome of an operation on a tab web view.
void answer(shell::Invoke& call, const Result<void>& r) {
  if (r) {
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject(r.error());
  }
}

// Page units times the zoom, as whole logical pixels; numbers a page sends may be
// anything, so what is not finite counts as 0 and the rest stays within int.
int to_logical(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(std::round(v), double(INT_MIN), double(INT_MAX)));
}

// What the commands on one tab do once their arguments are read: the caller test,
// then the tab's label. Nothing when the call has been answered with a refusal.
std::optional<std::string> tab_label_or_answer(shell::Invoke& call, const std::string& tab) {
  if (auto no = refuse_browser_caller(call.webview_label)) {
    call.responder->reject(*no);
    return std::nullopt;
  }
  auto label = browser_tab_label(call.window.label(), tab);
  if (!label) {
    call.responder->reject(label.error());
    return std::nullopt;
  }
  return std::move(label).value();
}

// Snapshot and read: a tab web view that exists is asked for its reply, which
// nothing here captures; the empty value sent at once is the answer.
void answer_from_tab(shell::Application& app, shell::Invoke& call, const std::string& label) {
  if (!app.get_window(label)) return call.responder->reject(kTabWithoutPage);
  auto reply = BrowserReply::make();
  BrowserReply::Sender(reply).send(std::nullopt);
  // The value is already there: the wait returns at once.
  std::optional<std::string> text = wait_browser_reply(reply);
  if (text) {
    call.responder->resolve(*text);
  } else {
    call.responder->resolve(nullptr);
  }
}

}  // namespace

std::optional<std::string> refuse_browser_caller(std::string_view webview_label) {
  if (is_browser_panel_label(webview_label)) return std::string(kBrowserRefused);
  return std::nullopt;
}

bool is_valid_tab_id(std::string_view tab) {
  if (tab.empty() || tab.size() > 40) return false;
  return std::all_of(tab.begin(), tab.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

Result<std::string> browser_tab_label(std::string_view window, std::string_view tab) {
  if (!is_valid_tab_id(tab)) return make_error(kNoSuchTab);
  std::string label(kTabPrefix);
  label.append(window).append("-").append(tab);
  return label;
}

std::string browser_open_line(const std::optional<std::string>& url, const std::string& tab,
                              const std::string& error) {
  // The address and the tab come from the page: each is cut to a bounded length
  // (at a character's start) so that one call cannot flood standard output, and
  // its control characters are escaped so that it cannot end the line and forge
  // one of its own.
  auto bounded = [](const std::string& text) {
    constexpr std::size_t kMax = 1024;
    if (text.size() <= kMax) return escape_for_line(text);
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return escape_for_line(std::string_view(text).substr(0, end)) + "…";
  };
  return "ZORVA app: el navegador no pudo abrir " +
         (url ? bounded(*url) : std::string("su pestaña")) + " en " + bounded(tab) + ": " + error +
         "\n";
}

std::optional<std::string_view> browser_read_query(std::string_view what) {
  if (what == "text") {
    return "JSON.stringify({ title: document.title, url: location.href, text: "
           "((document.body && document.body.innerText) || '').slice(0, 20000) })";
  }
  if (what == "errors") return "JSON.stringify((window.__zorvaSeen || []).splice(0, 50))";
  return std::nullopt;
}

BrowserReply::Sender::~Sender() {
  if (!reply_) return;
  {
    std::lock_guard lock(reply_->mutex_);
    reply_->sender_gone_ = true;
  }
  reply_->cv_.notify_all();
}

void BrowserReply::Sender::send(std::optional<std::string> value) {
  {
    std::lock_guard lock(reply_->mutex_);
    if (!reply_->value_) reply_->value_.emplace(std::move(value));
  }
  reply_->cv_.notify_all();
}

std::optional<std::optional<std::string>> BrowserReply::receive(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [this] { return value_.has_value() || sender_gone_; });
  return value_;
}

std::optional<std::string> wait_browser_reply(const std::shared_ptr<BrowserReply>& reply,
                                              std::chrono::milliseconds limit) {
  auto got = reply->receive(std::chrono::steady_clock::now() + limit);
  if (!got) return std::nullopt;
  return *got;
}

void BrowserWatchers::put(const std::string& window_label, shell::Channel channel) {
  std::lock_guard lock(mutex_);
  // An earlier channel of the window is released; nothing ever sends on it.
  channels_.insert_or_assign(window_label, std::move(channel));
}

std::size_t BrowserWatchers::size() const {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

std::optional<std::uint32_t> BrowserWatchers::channel_of(const std::string& window_label) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(window_label);
  if (it == channels_.end()) return std::nullopt;
  return it->second.id();
}

BrowserWatchers& browser_watchers() {
  static BrowserWatchers* w = new BrowserWatchers();  // lives to the end of the process
  return *w;
}

void zorva_browser_watch(shell::Application&, shell::Invoke& call) {
  auto channel = shell::read_channel(call, "channel");
  if (!channel) return call.responder->reject(channel.error());
  if (auto no = refuse_browser_caller(call.webview_label)) return call.responder->reject(*no);
  browser_watchers().put(call.window.label(), std::move(channel).value());
  call.responder->resolve(nullptr);
}

void zorva_browser_open(shell::Application&, shell::Invoke& call) {
  auto tab = shell::read_text(call, "tab");
  if (!tab) return call.responder->reject(tab.error());
  auto url = shell::read_optional_text(call, "url");
  if (!url) return call.responder->reject(url.error());
  for (const char* key : {"x", "y", "width", "height"}) {
    auto n = shell::read_number(call, key);
    if (!n) return call.responder->reject(n.error());
  }
  std::string error = refuse_browser_caller(call.webview_label).value_or(kBrowserOpenOnLinux);
  // No web view is made, so the tab id is not looked at. The page has its answer
  // either way; standard output gets the lines of a few opens of each page's origin
  // at once, and then one a second.
  if (may_write_line("browser", window_party(call.window), kBrowserLinesAtOnce))
    stdout_lines().write(browser_open_line(*url, *tab, error));
  call.responder->reject(error);
}

void zorva_browser_bounds(shell::Application& app, shell::Invoke& call) {
  auto tab = shell::read_text(call, "tab");
  if (!tab) return call.responder->reject(tab.error());
  double box[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto n = shell::read_number(call, keys[i]);
    if (!n) return call.responder->reject(n.error());
    box[i] = *n;
  }
  auto label = tab_label_or_answer(call, *tab);
  if (!label) return;
  double z = zoom_of(call.window.label());
  auto view = app.get_window(*label);
  if (!view) return call.responder->resolve(nullptr);
  if (auto moved = view->set_position(to_logical(box[0] * z), to_logical(box[1] * z)); !moved)
    return answer(call, moved);
  answer(call,
         view->set_size(std::max(to_logical(box[2] * z), 1), std::max(to_logical(box[3] * z), 1)));
}

void zorva_browser_hide(shell::Application& app, shell::Invoke& call) {
  if (auto no = refuse_browser_caller(call.webview_label)) return call.responder->reject(*no);
  std::string prefix = std::string(kTabPrefix) + call.window.label() + "-";
  for (auto& view : app.windows()) {
    if (view.label().starts_with(prefix)) (void)view.hide();
  }
  call.responder->resolve(nullptr);
}

void zorva_browser_close(shell::Application& app, shell::Invoke& call) {
  auto tab = shell::read_text(call, "tab");
  if (!tab) return call.responder->reject(tab.error());
  auto label = tab_label_or_answer(call, *tab);
  if (!label) return;
  auto view = app.get_window(*label);
  if (!view) return call.responder->resolve(nullptr);
  answer(call, view->close());
}

void zorva_browser_go(shell::Application& app, shell::Invoke& call) {
  auto tab = shell::read_text(call, "tab");
  if (!tab) return call.responder->reject(tab.error());
  auto action = shell::read_text(call, "action");
  if (!action) return call.responder->reject(action.error());
  auto label = tab_label_or_answer(call, *tab);
  if (!label) return;
  auto view = app.get_window(*label);
  if (!view) return call.responder->resolve(nullptr);
  const char* script = *action == "back"      ? "history.back()"
                       : *action == "forward" ? "history.forward()"
                       : *action == "reload"  ? "location.reload()"
                       : *action == "stop"    ? "window.stop()"
                                              : nullptr;
  if (!script) return call.responder->resolve(nullptr);
  answer(call, view->eval(script));
}

void zorva_browser_snapshot(shell::Application& app, shell::Invoke& call) {
  auto tab = shell::read_text(call, "tab");
  if (!tab) return call.responder->reject(tab.error());
  auto label = tab_label_or_answer(call, *tab);
  if (!label) return;
  answer_from_tab(app, call, *label);
}

void zorva_browser_read(shell::Application& app, shell::Invoke& call) {
  auto tab = shell::read_text(call, "tab");
  if (!tab) return call.responder->reject(tab.error());
  auto what = shell::read_text(call, "what");
  if (!what) return call.responder->reject(what.error());
  if (auto no = refuse_browser_caller(call.webview_label)) return call.responder->reject(*no);
  // The question is checked before the tab id. The query is never run on Linux:
  // no tab web view exists to run it in.
  if (!browser_read_query(*what)) return call.responder->reject(kNoSuchQuestion);
  auto label = browser_tab_label(call.window.label(), *tab);
  if (!label) return call.responder->reject(label.error());
  answer_from_tab(app, call, *label);
}

}  // namespace zorva
