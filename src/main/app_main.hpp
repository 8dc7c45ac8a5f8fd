// Process entry and the pieces of start-up that belong to the application.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/application.hpp"

namespace zorva {

// Assembles the application and runs its event loop; gives the exit code. Threads
// of the application may still run then: the caller ends the process with _exit.
int app_main();

// The application's builder: its handlers, facilities and managed state, with the
// given set-up hook (app_main hands it setup_app).
shell::AppBuilder application_builder(shell::SetupHook setup);

// Whether WEBKIT_DISABLE_DMABUF_RENDERER must be set to "1": only when the NVIDIA
// driver's marker exists and the variable is absent (an empty value counts as set).
bool should_disable_dmabuf(bool nvidia_marker_readable, const char* current_value);
// The switch itself, applied to the process environment.
void apply_dmabuf_switch();

void on_second_instance(shell::Application& app, std::vector<std::string> args, std::string cwd);
// Shows, unminimizes and focuses "main" when it exists; errors are dropped.
void show_main_window(shell::Application& app);

}  // namespace zorva
