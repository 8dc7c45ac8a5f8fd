// A test program for the update flow: the application as app_main assembles it
// (windows, commands, companion server, exit handling), but with the updater
// settings of the test's own update host and key, and one check started as
// soon as the application is set up. The product carries no switch for this;
// only this program, which the tests build, reads ZORVA_TEST_UPDATER.
//
//   update_flow_app interactive|background
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "main/app_context.hpp"
#include "main/app_main.hpp"
#include "main/command_dispatch.hpp"
#include "main/run_events.hpp"
#include "main/setup.hpp"
#include "main/sidecar.hpp"
#include "main/update_flow.hpp"
#include "platform/task_runtime.hpp"
#include "shell/application.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/terminal_windows.hpp"

int main(int argc, char** argv) {
  using namespace zorva;
  if (argc != 2 || (std::strcmp(argv[1], "interactive") && std::strcmp(argv[1], "background"))) {
    std::fprintf(stderr, "usage: update_flow_app interactive|background\n");
    return 2;
  }
  bool interactive = std::strcmp(argv[1], "interactive") == 0;
  const char* settings = std::getenv("ZORVA_TEST_UPDATER");
  if (!settings) {
    std::fprintf(stderr, "update_flow_app: ZORVA_TEST_UPDATER is not set\n");
    return 2;
  }
  shell::AppContext context = build_app_context(embedded_pages());
  context.config.plugins["updater"] = nlohmann::json::parse(settings);

  shell::AppBuilder builder;
  builder.on_window_event(handle_window_event)
      .invoke_handler(handle_command)
      .single_instance(on_second_instance)
      .manage(std::make_shared<Sidecar>())
      .manage(std::make_shared<ServerAddress>())
      .setup([interactive](shell::Application& app) -> Result<void> {
        if (auto r = setup_app(app); !r) return r;
        if (interactive) {
          spawn_update_check(app);
        } else {
          platform::TaskRuntime::global().spawn_blocking(
              [&app] { check_for_update(app, false); });
        }
        return {};
      });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "update_flow_app: %s\n", app.error().c_str());
    return 1;
  }
  int code = app.value()->run(on_run_event);
  std::fflush(nullptr);
  _exit(code);
}
