// Outside terminal emulators: opening a folder in a terminal program installed on
// the computer. We know a fixed list of them, take the first one on the search
// path, start it detached in the folder and tell the page (or the menu) its name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "shell/invoke.hpp"

namespace zorva {

// One emulator: the name we show, the program to start, and how the folder is
// passed ("--working-directory=" glues it on, "--directory " adds it as a word
// of its own, empty passes nothing and relies on the working folder).
struct OutsideTerminal {
  std::string_view name;
  std::string_view program;
  std::string_view folder_option;
  bool operator==(const OutsideTerminal&) const = default;
};

// Every emulator we know, in the order they are looked for.
std::span<const OutsideTerminal> outside_terminals();

// The first emulator whose program is a regular file (links followed, execute
// permission not checked) in one of the folders of `path`, a PATH value taken
// as bytes. Rows are tried in table order, folders in PATH order within a row.
// An empty entry stands for the current folder; no PATH, or a PATH that is not
// UTF-8, finds nothing.
std::optional<OutsideTerminal> find_outside_terminal_in(const std::optional<std::string>& path);

// The same against this process's PATH, read anew on every call.
std::optional<OutsideTerminal> find_outside_terminal();

// The found emulator's display name and program, or ("tu terminal",
// "x-terminal-emulator") when there is none.
std::pair<std::string, std::string> outside_terminal_name();

// The arguments that hand the folder (bytes, shown to the emulator as UTF-8
// with U+FFFD for what is not) to the emulator.
std::vector<std::string> outside_terminal_args(const OutsideTerminal& terminal,
                                               const std::string& folder_bytes);

// How a failed start reads to pages: the system's description followed by
// " (os error N)" when errno N caused it; errors of our own making unchanged.
std::string start_failure_text(const Error& failure);

// Starts the found emulator, detached, in the folder (the exact path) and
// answers its display name, or the error text.
Result<std::string> open_outside_terminal(const std::string& folder);

// Page commands. zorva_term_outside opens the calling window's folder: its live
// session's for a terminal window, else its project's. zorva_term_outside_name
// answers the display name and never fails.
void zorva_term_outside(shell::Application& app, shell::Invoke& call);
void zorva_term_outside_name(shell::Application& app, shell::Invoke& call);

}  // namespace zorva
