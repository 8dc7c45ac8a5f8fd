// Page windows of the companion server ("main", "zorva-<n>", "chat-<port>-<chat>")
// and the policies that keep local pages in the application and send the rest
// of the web to the desktop's browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "platform/url.hpp"
#include "shell/window.hpp"

namespace zorva {
namespace shell {
class Application;
}

Result<shell::Window> build_app_window(shell::Application& app, const std::string& label,
                                       const platform::Url& address);

// The next number for a "zorva-<n>" window; starts at 1, never reused.
std::uint64_t next_window_number();

bool is_app_url(const platform::Url& url);

// Navigation decision for an application window (its label: `page`); opens refused
// addresses with the desktop's default handler, within the allowance of the page's
// origin.
bool on_navigation(shell::Application& app, const std::string& page, const platform::Url& url);
// What stays in place, without side effects: the decision alone.
bool navigation_stays(const platform::Url& url);

void on_new_window(shell::Application& app, const std::string& page, const platform::Url& url);

// The window that menu actions and zoom act on.
std::optional<shell::Window> active_window(shell::Application& app);

}  // namespace zorva
