// Solo terminals against real windows and a real shell: a session opened in a window
// of its own ends when that window is closed the way a window manager closes it (a
// close request), while a popped-out session only goes back to its panel.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "main/app_context.hpp"
#include "main_loop.hpp"
#include "shell/application.hpp"
#include "shell_tests.hpp"
#include "terminal/sessions.hpp"
#include "terminal/terminal_windows.hpp"

namespace {

using namespace std::chrono_literals;
namespace shell = zorva::shell;

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("solo_terminal_test: %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// Waits on the main loop, which closes the window and ends the session meanwhile.
template <class F>
bool wait_for(F&& done) {
  return zorva::testing::run_until(std::forward<F>(done), 10s);
}

bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0;
}

pid_t shell_pid(std::uint32_t id) {
  auto s = zorva::lock_session(id);
  return s ? (*s)->child.pid() : -1;
}

// Runs on the main thread, inside the loop's set-up step.
void drive(shell::Application& app, const std::string& folder) {
  // Solo: opened the way the menu opens it, on the main thread.
  auto opened = zorva::open_solo_terminal(app, folder);
  check(opened.ok(), "a solo terminal opens" + (opened ? std::string() : ": " + opened.error()));
  std::uint32_t id = 0;
  for (auto& [n, entry] : zorva::all_sessions()) id = n;
  {
    auto s = zorva::lock_session(id);
    check(s && (*s)->solo && (*s)->window == "terminal-" + std::to_string(id),
          "the session is solo and knows its window");
  }
  pid_t pid = shell_pid(id);
  auto win = app.get_window("terminal-" + std::to_string(id));
  check(win.has_value(), "its window exists");
  if (win) (void)win->close();  // a close request, as from the window manager
  check(wait_for([&] { return !app.get_window("terminal-" + std::to_string(id)); }),
        "the window closes");
  check(wait_for([&] { return zorva::lock_sessions()->count(id) == 0; }), "the session is removed");
  check(pid > 0 && wait_for([&] { return process_gone(pid); }), "its shell has ended");

  app.exit(failures == 0 ? 0 : 1);
}

}  // namespace

int run_solo_terminal_test() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "solo_terminal_test: needs a display (run under xvfb-run)\n");
    return 2;
  }
  if (!std::filesystem::exists("/bin/bash")) {
    std::fprintf(stderr, "solo_terminal_test: needs /bin/bash\n");
    return 2;
  }
  setenv("SHELL", "/bin/bash", 1);
  char tmpl[] = "/tmp/zorva-solo-XXXXXX";
  std::string folder = mkdtemp(tmpl);
  // The shell is a login shell: no profile of the machine's may run in it.
  setenv("HOME", folder.c_str(), 1);
  setenv("ENV", (folder + "/.empty-env").c_str(), 1);
  setenv("BASH_ENV", (folder + "/.empty-env").c_str(), 1);

  std::thread([] {
    std::this_thread::sleep_for(60s);
    std::fprintf(stderr, "solo_terminal_test: watchdog: the test hung\n");
    _exit(1);
  }).detach();

  shell::AppBuilder builder;
  builder.on_window_event(zorva::handle_window_event)
      .setup([&](shell::Application& app) -> zorva::Result<void> {
        // A window of its own keeps the application up while terminal windows come and go.
        auto keeper =
            shell::WindowBuilder("keeper", shell::WindowAddress::app_page("index.html")).build(app);
        if (!keeper) return zorva::make_error(keeper.error());
        drive(app, folder);
        return {};
      });
  auto app = builder.build(zorva::build_app_context(zorva::embedded_pages()));
  if (!app) {
    std::fprintf(stderr, "solo_terminal_test: %s\n", app.error().c_str());
    return 1;
  }
  zorva::testing::end_process(
      app.value()->run([folder](shell::Application&, const shell::RunEvent& ev) {
        if (ev.kind == shell::RunEventKind::Exit) {
          zorva::end_all_sessions();
          std::error_code ec;  // a shell being killed may still write its history there
          std::filesystem::remove_all(folder, ec);
        }
      }));
}
