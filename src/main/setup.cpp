#include "main/setup.hpp"

#include <glib-unix.h>

#include <csignal>
#include <thread>

#include "main/app_main.hpp"
#include "main/app_menu.hpp"
#include "main/companion_server.hpp"
#include "main/tray.hpp"
#include "main/update_flow.hpp"
#include "shell/application.hpp"

namespace zorva {

namespace {

// Asks for an orderly exit with code 0. The source stays: removing GLib's last
// source of a signal gives the signal its default action back, and a second
// SIGTERM during the shutdown (timeout(1) sends one) would then end the process at
// once, with the signal's code and the server and shells left running. Asking
// again is harmless: the first request wins.
gboolean on_exit_signal(gpointer data) {
  static_cast<shell::Application*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

// The tray's items go to the application's one menu-event handler.
void on_tray_item(shell::Application& app, const std::string& id) {
  handle_menu_event(app, id);
}

}  // namespace

Result<void> build_splash_window(shell::Application& app) {
  auto win = shell::WindowBuilder("splash", shell::WindowAddress::app_page("index.html"))
                 .title("ZORVA")
                 .inner_size(1360, 880)
                 .build(app);
  if (!win) return make_error(win.error());
  return {};
}

Result<void> setup_app(shell::Application& app) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, sig, on_exit_signal, &app, nullptr);
  }

  if (auto r = tray_step(app, on_tray_item); !r) return r;
  // The background update check: first after a minute, then a day after each
  // check ends. It runs for the life of the process; nobody waits for it.
  spawn_periodic_update_check(app);

  if (auto r = build_splash_window(app); !r) return r;

  std::thread([&app] { launch_companion_server(app); }).detach();
  return {};
}

}  // namespace zorva
