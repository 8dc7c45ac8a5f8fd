/*
 * Creates the companion server's page windows and decides where their navigations and new-window
 * requests go. Loopback and own-scheme addresses stay in the application, and a new window for one
 * opens as zorva-<n>. Any other address reaches the desktop's default handler only when
 * take_opening grants the page's origin an opening. active_window chooses the focused window, else
 * main.
 */
#include "main/app_window.hpp"

#include <atomic>

#include "main/terminal_panel.hpp"
#include "main/window_bounds.hpp"
#include "page_scripts.hpp"
#include "shell/application.hpp"
#include "shell/opener.hpp"
#include "shell/own_scheme.hpp"

namespace zorva {

namespace {
// Relaxed ordering is enough here because only the uniqueness of the numbers matters.
std::atomic<std::uint64_t> g_window_counter{0};
}  // namespace

std::uint64_t next_window_number() {
  // fetch_add returns the old value, so the first call yields 1.
  return g_window_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool is_app_url(const platform::Url& url) {
  // Any port and path on these two hosts counts, as does any address on the own scheme.
  if (auto host = url.host(); host && (*host == "127.0.0.1" || *host == "localhost")) return true;
  return url.scheme() == shell::kOwnScheme;
}

bool navigation_stays(const platform::Url& url) {
  if (is_app_url(url)) return true;
  const std::string text = url.str();
  // The whole text is compared, so about:blank followed by a fragment does not stay.
  return text == "about:blank" || text == "about:srcdoc";
}

namespace {

// The party a window's policies act for: the origin of the page it shows.
std::string party_of(shell::Application& app, const std::string& label) {
  // A window that no longer exists is named "window <label>" instead of by its origin.
  auto window = app.get_window(label);
  return window ? window_party(*window) : "window " + label;
}

}  // namespace

bool on_navigation(shell::Application& app, const std::string& page, const platform::Url& url) {
  if (navigation_stays(url)) return true;
  const std::string party = party_of(app, page);
  // Only addresses that leave the application reach take_opening, so local navigations never use
  // up the allowance.
  if (auto allowed = take_opening(party); !allowed) {
    tell_refusal(party, allowed.error(), url.str());
    return false;
  }
  (void)shell::open_with_default_handler(url.str());
  // The result is false even after an outside open, so the web view itself never loads an outside
  // address.
  return false;
}

void on_new_window(shell::Application& app, const std::string& page, const platform::Url& url) {
  // Either way the web view opens nothing of its own: the shell refuses it.
  const std::string party = party_of(app, page);
  if (is_app_url(url)) {
    std::string label = "zorva-" + std::to_string(next_window_number());
    auto built = build_bounded_window(app, party, label, url);
    // Only the count and rate limits are reported; other build failures are dropped silently.
    if (!built && (built.error() == kTooManyWindows || built.error() == kOpeningTooFast))
      tell_refusal(party, built.error(), url.str());
    return;
  }
  if (auto allowed = take_opening(party); !allowed)
    return tell_refusal(party, allowed.error(), url.str());
  (void)shell::open_with_default_handler(url.str());
}

Result<shell::Window> build_app_window(shell::Application& app, const std::string& label,
                                       const platform::Url& address) {
  shell::WindowBuilder builder(label, shell::WindowAddress::external(address));
  builder.title("ZORVA").inner_size(1360, 880).min_inner_size(900, 600);
  // Page scripts, each in the main frame only: notifications, frame, windows and
  // the terminal panel, in that order, as each of them exists.
  builder.script({std::string(generated::kNotificationScriptJs), true});
  builder.script(
      {"window.__zorvaFramePlain = true;\n" + std::string(generated::kFrameScriptJs), true});
  builder.script({std::string(generated::kWindowsScriptJs), true});
  builder.script({build_terminal_panel_script(), true});
  // A raw pointer is captured, so the application must outlive the window's hooks.
  shell::Application* handle = &app;
  builder.on_navigation(
      [handle, label](const platform::Url& u) { return on_navigation(*handle, label, u); });
  builder.on_new_window(
      [handle, label](const platform::Url& u) { on_new_window(*handle, label, u); });
  return builder.build(app);
}

std::optional<shell::Window> active_window(shell::Application& app) {
  auto all = app.windows();
  for (auto& w : all) {
    auto focused = w.is_focused();
    // An unreadable focus state counts as not focused.
    if (focused && *focused) return w;
  }
  for (auto& w : all) {
    if (w.label() == "main") return w;
  }
  return std::nullopt;
}

}  // namespace zorva
