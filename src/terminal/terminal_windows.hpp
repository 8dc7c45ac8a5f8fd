// Terminal windows: a session in a native window of its own ("terminal-<id>").
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "shell/application.hpp"
#include "shell/invoke.hpp"

namespace zorva {

// The session number of a terminal window's label: "terminal-" and an unsigned
// 32-bit decimal number (digits, one optional leading "+").
std::optional<std::uint32_t> terminal_label_number(std::string_view label);

// The project folder of the live session whose window has this label.
std::optional<std::string> terminal_window_root(const std::string& label);

}  // namespace zorva

namespace zorva {

// Builds the window of a session: the terminal page with id, title and solo in its query.
Result<void> build_terminal_window(shell::Application& app, const std::string& label,
                                   std::uint32_t number, const std::string& title, bool solo);
// The page address of a terminal window ("terminal.html?id=7&title=...&solo=0").
std::string terminal_window_address(std::uint32_t number, const std::string& title, bool solo);
// "<title> · <folder name>".
std::string terminal_window_title(const std::string& session_title, const std::string& folder);

// Main thread only: records that the session lives in the window with this label
// (and, for a solo terminal, that it ends with it), but only while that window
// exists. Window destruction is handled on the main thread too, so a window
// destroyed before this step leaves the session as it was (a solo one is ended).
// Whether the session was marked.
bool mark_session_window(shell::Application& app, std::uint32_t number, const std::string& label,
                         bool solo);

// A session of its own in a window of its own; closing the window ends it.
Result<void> open_solo_terminal(shell::Application& app, const std::string& folder);

void zorva_term_popout(shell::Application& app, shell::Invoke& call);
void zorva_term_dock(shell::Application& app, shell::Invoke& call);

// The application's window-event handler.
void handle_window_event(shell::Application& app, shell::WindowEvent& event);

// Whether closing "main" hides it (a tray can bring it back) or minimizes it.
extern std::atomic<bool> tray_visible;

}  // namespace zorva
