// The programs of the shell test binary. Each builds a shell application of its own,
// which owns the process's main loop and ends the process, so one runs per process:
// the binary's first argument names it.
#pragma once

#include <cstdio>
#include <utility>

#include "main_loop.hpp"
#include "shell/application.hpp"

int run_bridge_test();
int run_browser_caller_test();
int run_channel_test();
int run_channel_script_test();
int run_flow_test();
int run_reattach_test();
int run_menu_test();
int run_session_stream_test();
int run_solo_terminal_test();
int run_window_test();

namespace zorva::testing {

// Builds the application and runs it to its end, which ends the process with its exit
// code; a build that fails fails the program.
[[noreturn]] inline void build_and_run(const char* name, shell::AppBuilder& builder,
                                       shell::AppContext context) {
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s: FAIL: the application could not be built: %s\n", name,
                 app.error().c_str());
    end_process(1);
  }
  end_process(app.value()->run([](shell::Application&, const shell::RunEvent&) {}));
}

}  // namespace zorva::testing
