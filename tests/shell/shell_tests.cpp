// One binary for the shell tests: `shell_tests <name>` runs the program of that name.
#include "shell_tests.hpp"

#include <cstdio>
#include <cstring>

namespace {

struct Program {
  const char* name;
  int (*run)();
};

// Names are matched exactly by strcmp, and the first entry that matches wins, so a repeated name
// would hide the later entry.
constexpr Program kPrograms[] = {
    {"bridge", run_bridge_test},
    {"browser_caller", run_browser_caller_test},
    {"channels", run_channel_test},
    {"channels_script", run_channel_script_test},
    {"flow", run_flow_test},
    {"reattach", run_reattach_test},
    {"menu", run_menu_test},
    {"session_stream", run_session_stream_test},
    {"solo_terminal", run_solo_terminal_test},
    {"windows", run_window_test},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    for (const Program& p : kPrograms) {
      // The program's own return value becomes the process's exit code.
      if (std::strcmp(argv[1], p.name) == 0) return p.run();
    }
  }
  std::fprintf(stderr, "usage: shell_tests <program>; the programs are:");
  for (const Program& p : kPrograms) std::fprintf(stderr, " %s", p.name);
  std::fprintf(stderr, "\n");
  // Exit code 2 for a missing, extra or unknown argument, such as `shell_tests` alone or
  // `shell_tests menu x`.
  return 2;
}
