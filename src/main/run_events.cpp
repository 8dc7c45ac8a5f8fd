#include "main/run_events.hpp"

#include "main/companion_server.hpp"
#include "main/stdout_lines.hpp"
#include "shell/application.hpp"
#include "terminal/sessions.hpp"

namespace zorva {

void on_run_event(shell::Application& app, const shell::RunEvent& event) {
  // Exit requests are never prevented: each one leads to the final exit event.
  if (event.kind != shell::RunEventKind::Exit) return;
  // Every shell is asked to end before the companion server is.
  end_all_sessions();
  stop_companion_server(app);
  // What is still queued for standard output (the server's last words among it)
  // gets a moment to go out; a reader that takes nothing does not hold the exit.
  (void)stdout_lines().flush(std::chrono::seconds(2));
}

}  // namespace zorva
