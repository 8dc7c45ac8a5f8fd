// The application's command handler: the guard against browser-panel web views
// around the dispatch of the application's commands.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.hpp"

namespace zorva {

// What a page gets when its origin has more calls in progress than an origin may
// have: those on the command workers (half of them, rounded down, at least two)
// and kMaxWaitingTasks waiting behind them.
inline constexpr std::size_t kMaxWaitingTasks = 256;
inline constexpr const char* kTooManyCalls =
    "Esta página tiene demasiadas llamadas en curso; espera a que terminen.";

// What the arguments of a command may hold (see shell::ArgumentBound): past it
// the page gets the shell's "could not be read" error, and nothing is parsed.
// Each bound lets through every value its body itself takes.
inline constexpr std::size_t kSmallBodyBytes = 16 * 1024;
inline constexpr std::size_t kFewValues = 64;
inline constexpr std::size_t kLookBodyBytes = 64 * 1024;
inline constexpr std::size_t kLookValues = 4096;
// The most JSON a text of `bytes` bytes can take as the page sends it: a control
// character is written as six (a backslash, "u" and four hex digits), and the
// quotes come on top.
constexpr std::size_t json_text_bytes(std::size_t bytes) {
  return 6 * bytes + 2;
}
// The keys, colons, commas and braces around a few values.
inline constexpr std::size_t kArgumentFrame = 1024;
// The longest address a window or browser-panel command takes: what browsers load
// at most (2 MiB); the address reader has no limit of its own.
inline constexpr std::size_t kMaxAddressBytes = 2u << 20;
shell::ArgumentBound command_argument_bound(std::string_view command);

// AtOnce: on the main thread, inside the dispatch. Task: on the run time's workers,
// in no particular order. PageOrder: a task too, but run after every earlier call of
// such a command from the same web view has run (typed input and resizes, which
// must reach the terminal in the order the page made them).
enum class Runs { AtOnce, Task, PageOrder };

struct CommandArg {
  const char* key;
  const char* type;
};

// One command: its name, the named arguments its body reads (in order), where it
// runs, and the body, which reads them, acts and answers the call.
struct CommandRow {
  std::string_view name;
  std::vector<CommandArg> args;
  Runs runs;
  void (*body)(shell::Application& app, shell::Invoke& call);
};

// The commands whose bodies exist.
std::span<const CommandRow> command_dispatch();

// Whether a web view label belongs to a browser-panel tab.
bool is_browser_panel_label(std::string_view label);

bool refuse_browser_invokes(shell::Application& app, shell::Invoke& call,
                            bool (*inner)(shell::Application&, shell::Invoke&));
bool dispatch_command(shell::Application& app, shell::Invoke& call);

// What app_main installs: the guard wrapped around the dispatch.
bool handle_command(shell::Application& app, shell::Invoke& call);

}  // namespace zorva
