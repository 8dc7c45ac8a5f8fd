// For shell test programs that drive terminal sessions from real pages: the product's
// application with its own command handler, a temporary home for the shells (no login
// profile of the machine runs in them), a watchdog, and looks at a session's
// subscribers.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/app_context.hpp"
#include "main/command_dispatch.hpp"
#include "main_loop.hpp"
#include "page_driver.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"
#include "terminal/sessions.hpp"
#include "terminal/terminal_windows.hpp"

namespace zorva::testing {

// The web views subscribed to the session, in order.
inline std::vector<std::string> subscriber_labels(std::uint32_t id) {
  std::vector<std::string> out;
  if (auto s = lock_session(id)) {
    for (const auto& sub : (*s)->subscribers) out.push_back(sub.label);
  }
  return out;
}

// The channel of the web view's subscription to the session, if it has one.
inline std::optional<shell::Channel> channel_of(std::uint32_t id, const std::string& label) {
  if (auto s = lock_session(id)) {
    for (const auto& sub : (*s)->subscribers) {
      if (sub.label == label) return sub.channel;
    }
  }
  return std::nullopt;
}

// A window showing the application's own index.html.
inline Result<shell::Window> build_page_window(shell::Application& app, const std::string& label) {
  return shell::WindowBuilder(label, shell::WindowAddress::app_page("index.html"))
      .title(label)
      .build(app);
}

// Runs the program: HOME, ENV and BASH_ENV in a temporary folder and SHELL /bin/bash,
// a watchdog of `limit`, and the application with a window that keeps it up while
// others come and go; `drive` runs on a thread of its own once the application is
// set up and must set `finished` when its checks are done. Ends the process.
[[noreturn]] inline void run_session_app(const char* name, std::chrono::seconds limit,
                                         const std::atomic<const char*>& step,
                                         const std::atomic<bool>& finished,
                                         void (*drive)(shell::Application&)) {
  if (!has_display(name)) end_process(2);
  if (!std::filesystem::exists("/bin/bash")) {
    std::fprintf(stderr, "%s: FAIL: /bin/bash is needed\n", name);
    end_process(2);
  }
  std::string home = (std::filesystem::temp_directory_path() / "zorva-sessions-XXXXXX").string();
  if (!::mkdtemp(home.data())) {
    std::fprintf(stderr, "%s: FAIL: no temporary home folder\n", name);
    end_process(2);
  }
  std::ofstream(home + "/.empty-env").close();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("ENV", (home + "/.empty-env").c_str(), 1);
  ::setenv("BASH_ENV", (home + "/.empty-env").c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);

  start_watchdog(name, limit, step);

  shell::AppBuilder builder;
  builder.invoke_handler(handle_command)
      .on_window_event(handle_window_event)
      .setup([drive](shell::Application& app) -> Result<void> {
        auto keeper = build_page_window(app, "keeper");
        if (!keeper) return make_error(keeper.error());
        std::thread(drive, std::ref(app)).detach();
        return {};
      });
  auto app = builder.build(build_app_context(embedded_pages()));
  if (!app) {
    std::fprintf(stderr, "%s: FAIL: the application could not be built: %s\n", name,
                 app.error().c_str());
    end_process(1);
  }
  end_process(app.value()->run(
      [home, name, &step, &finished](shell::Application&, const shell::RunEvent& event) {
        if (event.kind != shell::RunEventKind::Exit) return;
        end_all_sessions();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
        if (!finished.load()) {
          std::fprintf(stderr, "%s: FAIL: the application ended before the checks did (step: %s)\n",
                       name, step.load());
          std::fflush(nullptr);
          _exit(1);
        }
      }));
}

}  // namespace zorva::testing
