#include "main/run_events.hpp"

#include "main/companion_server.hpp"
#include "shell/application.hpp"

namespace zorva {

void on_run_event(shell::Application& app, const shell::RunEvent& event) {
  // Exit requests are never prevented: each one leads to the final exit event.
  if (event.kind != shell::RunEventKind::Exit) return;
  stop_companion_server(app);
}

}  // namespace zorva
