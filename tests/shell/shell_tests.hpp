// The programs of the shell test binary. Each builds a shell application of its own,
// which owns the process's main loop and ends the process, so one runs per process:
// the binary's first argument names it.
#pragma once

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
