// The run-event handler: the application's last word before the process ends.
#pragma once

namespace zorva {
namespace shell {
class Application;
struct RunEvent;
}  // namespace shell

void on_run_event(shell::Application& app, const shell::RunEvent& event);

}  // namespace zorva
