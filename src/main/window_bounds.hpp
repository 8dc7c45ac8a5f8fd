// What one page may open: the application's page windows are bounded in all, and
// each page opens windows and hands addresses to the desktop's handler at a bounded
// rate, so that a page in a loop cannot fill the screen, the memory (a window is a
// web process) or the desktop with browser tabs.
#pragma once

#include <string>

#include "platform/result.hpp"
#include "platform/url.hpp"
#include "shell/window.hpp"

namespace zorva {
namespace shell {
class Application;
}

// Page windows ("zorva-<n>" and "chat-<port>-<chat>") open at once, beside "main".
// Each runs a web process of 100 to 250 MiB: twelve keep a page's worst case near
// 3 GiB while leaving far more windows than anyone works with.
inline constexpr std::size_t kMaxPageWindows = 12;
// The rate: a page may open this many windows or outside addresses at once, and
// one more every kOpeningRefillMs after that.
inline constexpr double kOpeningBurst = 8;
inline constexpr double kOpeningRefillMs = 1000;

inline constexpr const char* kTooManyWindows =
    "Hay demasiadas ventanas abiertas; cierra alguna antes de abrir otra.";
inline constexpr const char* kOpeningTooFast =
    "Esta página abre ventanas demasiado deprisa; espera un momento y vuelve a intentarlo.";

// Takes one opening from the page's allowance (the page is its web view's label);
// the Spanish refusal when none is left.
Result<void> take_opening(const std::string& page);

// Builds a page window under the bound on page windows; the refusal past it.
Result<shell::Window> build_bounded_window(shell::Application& app, const std::string& label,
                                           const platform::Url& address);

// For what a page asked where no page can be told (its window policies): one line on
// standard output, at most one a second for each page.
void tell_refusal(const std::string& page, const std::string& why, const std::string& address);

}  // namespace zorva
