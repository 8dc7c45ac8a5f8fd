// The tray step as start-up runs it: the tray's preparation is started where the
// program starts it, the application is built exactly as the real program builds it
// (menu, handlers, single-instance claim on the session bus, context), and its
// set-up hook runs the tray step alone, timing it on the main thread: wall-clock
// time, and the CPU time of the main thread itself, to which the start of the
// preparation (on the main thread too) is added. One run per process, since what
// the step loads stays loaded; bench/tray_step.py starts many.
// Prints one JSON line on standard error: {"wall_us": ..., "main_cpu_us": ...}.
//
// The first GTK widget of the process sets up GTK's theme (about 15 ms here); in the
// program the tray's menu is that first widget, and without a tray the splash window
// would pay it next. With THEME_FIRST=1 in the environment a throwaway menu pays it
// before the clock starts, which leaves the tray step's own share.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "main/app_context.hpp"
#include "main/app_main.hpp"
#include "main/tray.hpp"
#include "shell/application.hpp"
#include "terminal/terminal_windows.hpp"

namespace {

long long thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// The main thread's share of starting the preparation.
long long g_early_cpu_us = 0;

}  // namespace

int main() {
  const long long early0 = thread_cpu_us();
  zorva::prepare_tray_early();
  g_early_cpu_us = thread_cpu_us() - early0;
  auto built =
      zorva::application_builder([](zorva::shell::Application& app) -> zorva::Result<void> {
        if (std::getenv("THEME_FIRST")) {
          GtkWidget* menu = gtk_menu_new();
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("x"));
          gtk_widget_show_all(menu);
          gtk_widget_destroy(menu);
        }
        const long long cpu0 = thread_cpu_us();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = zorva::tray_step(app, [](zorva::shell::Application&, const std::string&) {});
        const auto t1 = std::chrono::steady_clock::now();
        const long long cpu1 = thread_cpu_us();
        std::fprintf(stderr, "{\"wall_us\": %lld, \"main_cpu_us\": %lld}\n",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()),
                     cpu1 - cpu0 + g_early_cpu_us);
        std::fflush(stderr);
        app.exit(r ? 0 : 1);
        return {};
      }).build(zorva::build_app_context(zorva::embedded_pages()));
  if (!built) {
    std::fprintf(stderr, "tray_step_bench: the application could not be built: %s\n",
                 built.error().c_str());
    return 2;
  }
  int code = built.value()->run([](zorva::shell::Application&, const zorva::shell::RunEvent&) {});
  std::fflush(nullptr);
  _exit(code);
}
