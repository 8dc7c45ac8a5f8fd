// What one page may open or start. Each party, a page's origin across all of its
// windows, opens windows (page windows and terminal windows), hands addresses to the
// desktop's handler and starts outside terminals from one allowance that comes back
// with time, and holds at most its share of the windows; all windows together stay
// under a cap that this computer's descriptors and memory can carry. So a page in a
// loop can fill neither the screen, nor the memory (a window is a web process), nor
// the desktop with browser tabs, nor take the windows that other pages and the user
// still need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"

namespace zorva {

// The rate: a party may open this many windows or outside addresses at once, and
// one more every kOpeningRefillMs after that.
inline constexpr double kOpeningBurst = 8;
inline constexpr double kOpeningRefillMs = 1000;

inline constexpr const char* kTooManyWindows =
    "Hay demasiadas ventanas abiertas; cierra alguna antes de abrir otra.";
inline constexpr const char* kOpeningTooFast =
    "Esta página abre ventanas demasiado deprisa; espera un momento y vuelve a intentarlo.";

// How many windows may be open beside "main": in all, and opened by one party.
struct WindowCaps {
  std::size_t overall = 0;
  std::size_t per_party = 0;
  bool operator==(const WindowCaps&) const = default;
};

// The caps for a descriptor limit and an amount of memory (bytes).
WindowCaps window_caps_for(std::size_t descriptor_limit, std::uint64_t memory_bytes);
// The caps of this process: its descriptor limit (read once it was raised at start)
// and the memory this computer, or the control group we run in, gives us.
WindowCaps window_caps();

// The party of a page address: its origin (scheme, host and port, "http://127.0.0.1:4100"),
// or the address itself when it has no host.
std::string page_party(const std::string& address);
// The party of the page on show in a window (its committed page).
std::string window_party(const shell::Window& window);

// Takes one opening from the party's allowance; "Esta página abre ventanas demasiado
// deprisa; ..." when none is left.
Result<void> take_opening(const std::string& party);

// Windows that count against the caps: "zorva-*", "chat-*" and "terminal-*".
bool counts_as_window(const std::string& label);

// Room for one window of a party, held from before its build until it is recorded
// as open (`opened`) or given back (the slot goes without being opened).
class WindowSlot {
 public:
  explicit WindowSlot(std::string party) : party_(std::move(party)) {}
  WindowSlot(WindowSlot&& other) noexcept;
  WindowSlot& operator=(WindowSlot&&) = delete;
  WindowSlot(const WindowSlot&) = delete;
  ~WindowSlot();
  // The window was built under this label: it counts for the party while it exists.
  void opened(const std::string& label);

 private:
  std::string party_;
  bool held_ = true;
};

// Room for one more window of the party under both caps (and with the descriptor
// reserve untouched), or "Hay demasiadas ventanas abiertas; ...".
Result<WindowSlot> reserve_window(shell::Application& app, const std::string& party);

// For what a page asked where no page can be told (the window policies): one line on
// standard output, at most one a second for each party.
void tell_refusal(const std::string& party, const std::string& why, const std::string& address);

// Whether a line of this kind may be written for the party now: `burst` lines at
// once, then one a second, for each party and kind.
bool may_write_line(const std::string& kind, const std::string& party, double burst);

}  // namespace zorva
