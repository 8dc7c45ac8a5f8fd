// A test program for the update flow: the application as app_main assembles it
// (windows, commands, companion server, exit handling), but with the updater
// settings of the test's own update host and key, and one check started as
// soon as the application is set up. The product carries no switch for this;
// only this program, which the tests build, reads ZORVA_TEST_UPDATER.
//
//   update_flow_app interactive|background
//   update_flow_app periodic FIRST_MS INTERVAL_MS   (the background task, on a short clock)
//
// SIGUSR1 starts one more interactive check, as the "update" menu item does, so a
// test can ask for a check while another one asks or installs.
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "main/app_context.hpp"
#include "main/app_main.hpp"
#include "main/run_events.hpp"
#include "main/setup.hpp"
#include "main/update_flow.hpp"
#include "platform/task_runtime.hpp"
#include "shell/application.hpp"

int main(int argc, char** argv) {
  using namespace zorva;
  std::string mode = argc >= 2 ? argv[1] : "";
  bool periodic = mode == "periodic" && argc == 4;
  if (!periodic && (argc != 2 || (mode != "interactive" && mode != "background"))) {
    std::fprintf(stderr, "usage: update_flow_app interactive|background|periodic FIRST INTERVAL\n");
    return 2;
  }
  UpdateSchedule schedule;
  if (periodic) {
    schedule.first = std::chrono::milliseconds(std::atol(argv[2]));
    schedule.interval = std::chrono::milliseconds(std::atol(argv[3]));
  }
  const char* settings = std::getenv("ZORVA_TEST_UPDATER");
  if (!settings) {
    std::fprintf(stderr, "update_flow_app: ZORVA_TEST_UPDATER is not set\n");
    return 2;
  }
  shell::AppContext context = build_app_context(embedded_pages());
  context.config.plugins["updater"] = nlohmann::json::parse(settings);

  auto builder = application_builder([mode, schedule](shell::Application& app) -> Result<void> {
    if (auto r = setup_app(app); !r) return r;
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer data) -> gboolean {
          spawn_update_check(*static_cast<shell::Application*>(data));
          return G_SOURCE_CONTINUE;
        },
        &app);
    if (mode == "interactive") {
      spawn_update_check(app);
    } else if (mode == "periodic") {
      spawn_periodic_update_check(app, schedule);
    } else {
      platform::TaskRuntime::global().spawn_blocking([&app] { check_for_update(app, false); });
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
