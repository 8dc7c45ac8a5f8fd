/*
 * Picks a terminal emulator from a fixed table by what is found on PATH, builds the arguments that
 * start it in a folder, and starts it as a detached child with inherited output.
 * `zorva_term_outside` gives the flow: the calling window leads to a folder (its terminal window
 * root, else its project root), an opening is taken from the window's allowance, and only then is
 * the terminal started. `zorva_term_outside_name` reports which terminal would be used.
 */
#include "terminal/outside_terminal.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/child_env.hpp"
#include "platform/child_process.hpp"
#include "platform/fd.hpp"
#include "platform/program_search.hpp"
#include "platform/utf8.hpp"
#include "shell/args.hpp"
#include "terminal/page_bounds.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/terminal_windows.hpp"
#include "terminal/user_texts.hpp"

namespace zorva {

namespace {

// Each row is a display name, a program and how it takes a folder: an option ending in "=" gets
// the folder glued on, one ending in a space gets the folder as its own word, and an empty one
// gets no folder argument.
constexpr OutsideTerminal kOutsideTerminals[] = {
    {"Ghostty", "ghostty", "--working-directory="},
    {"WezTerm", "wezterm", "start --cwd "},
    {"kitty", "kitty", "--directory "},
    {"Alacritty", "alacritty", "--working-directory "},
    {"Konsole", "konsole", "--workdir "},
    {"Ptyxis", "ptyxis", "--working-directory="},
    {"Consola", "kgx", "--working-directory="},
    {"Terminal de GNOME", "gnome-terminal", "--working-directory="},
    {"Terminal de Xfce", "xfce4-terminal", "--working-directory="},
    {"Tilix", "tilix", "--working-directory="},
    {"Terminal de MATE", "mate-terminal", "--working-directory="},
    {"LXTerminal", "lxterminal", "--working-directory="},
    {"tu terminal", "x-terminal-emulator", ""},
    {"xterm", "xterm", ""},
};

// Used only when nothing on PATH matches; it names the same program as the table's
// x-terminal-emulator row.
constexpr const char* kFallbackName = "tu terminal";
constexpr const char* kFallbackProgram = "x-terminal-emulator";
constexpr const char* kNoTerminal = "No encontré una terminal en esta computadora.";

// Splits at single spaces and skips empty pieces, so "start --cwd " gives {"start", "--cwd"} with
// no empty trailing word.
std::vector<std::string> split_words(std::string_view option) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < option.size()) {
    const auto blank = option.find(' ', start);
    const auto end = blank == std::string_view::npos ? option.size() : blank;
    if (end > start) words.emplace_back(option.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

std::span<const OutsideTerminal> outside_terminals() {
  return kOutsideTerminals;
}

// The program list follows the table's order, so the index returned maps straight back to its row;
// it is built once.
std::optional<OutsideTerminal> find_outside_terminal_in(const std::optional<std::string>& path) {
  if (!path || !platform::is_valid_utf8(*path)) return std::nullopt;
  static const std::vector<std::string_view> programs = [] {
    std::vector<std::string_view> names;
    for (const auto& row : kOutsideTerminals) names.push_back(row.program);
    return names;
  }();
  const auto found = platform::first_program_on_path(*path, programs);
  if (!found) return std::nullopt;
  return kOutsideTerminals[*found];
}

std::optional<OutsideTerminal> find_outside_terminal() {
  const char* path = std::getenv("PATH");
  return find_outside_terminal_in(path ? std::optional<std::string>(path) : std::nullopt);
}

std::pair<std::string, std::string> outside_terminal_name() {
  if (auto found = find_outside_terminal()) {
    return {std::string(found->name), std::string(found->program)};
  }
  return {kFallbackName, kFallbackProgram};
}

// For folder "/home/a": Ghostty gives {"--working-directory=/home/a"} and WezTerm {"start",
// "--cwd", "/home/a"}. An option of spaces only also yields the folder as its own word.
std::vector<std::string> outside_terminal_args(const OutsideTerminal& terminal,
                                               const std::string& folder_bytes) {
  std::vector<std::string> words = split_words(terminal.folder_option);
  if (terminal.folder_option.empty()) return words;
  std::string folder = platform::utf8_lossy(folder_bytes);
  if (terminal.folder_option.back() == ' ' || words.empty()) {
    words.push_back(std::move(folder));
  } else {
    words.back() += folder;
  }
  return words;
}

// An os_code of 0 means there is no OS error: text "spawn failed" with code 2 gives "spawn failed
// (os error 2)".
std::string start_failure_text(const Error& failure) {
  if (failure.os_code == 0) return failure.text;
  return failure.text + " (os error " + std::to_string(failure.os_code) + ")";
}

Result<std::string> open_outside_terminal(const std::string& folder) {
  auto found = find_outside_terminal();
  if (!found) return make_error(kNoTerminal);

  // A bare program name: the start looks it up along the child's PATH.
  platform::Command cmd{std::string(found->program)};
  cmd.args(outside_terminal_args(*found, folder));
  // The working directory is set as well, so emulators without a folder option, such as xterm,
  // still open in the folder.
  cmd.current_dir(folder);
  cmd.set_stdin(platform::Stdio::Null)
      .set_stdout(platform::Stdio::Inherit)
      .set_stderr(platform::Stdio::Inherit);
  platform::apply_env_cleanup(cmd);

  auto child = cmd.spawn();
  if (!child) return make_error(start_failure_text(child.failure()));
  // The emulator is the user's program from now on; we only collect its exit.
  platform::reap_in_background(std::move(child).value());
  return std::string(found->name);
}

void zorva_term_outside(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  std::optional<std::string> folder = terminal_window_root(window->label());
  if (!folder) folder = project_root_for(*window, server_address(app));
  if (!folder) return call.responder->reject(texts::kNotAProject);
  // Each start is a program on the user's desktop: the page pays from its allowance.
  if (auto allowed = take_opening(window_party(*window)); !allowed)
    return call.responder->reject(allowed.error());
  auto opened = open_outside_terminal(*folder);
  if (!opened) return call.responder->reject(opened.error());
  call.responder->resolve(shell::Json(*opened));
}

void zorva_term_outside_name(shell::Application&, shell::Invoke& call) {
  // Answers with the fallback name when no terminal is found, though the open would then fail.
  call.responder->resolve(shell::Json(outside_terminal_name().first));
}

}  // namespace zorva
