// The shell's own page commands ("window:", "dialog:", "opener:"). They pass the
// same access check as the application's commands before they get here.
#pragma once

#include "shell/invoke.hpp"

namespace zorva::shell {

// Runs the call when it names one of the shell's commands and returns true;
// returns false for every other name.
bool run_shell_command(Application& app, Invoke& call);

}  // namespace zorva::shell
