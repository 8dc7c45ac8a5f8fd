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
#include <nlohmann/json.hpp>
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
#include "terminal/project_lookup.hpp"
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

// Notes the step a program is at, for the watchdog and the log.
inline void note_step(std::atomic<const char*>& step, const char* program, const char* what) {
  step.store(what);
  std::fprintf(stderr, "%s: %s\n", program, what);
  std::fflush(stderr);
}

// A page driver for pages with a kit of the program's own that offers
// kit.type(id, data), which calls `zorva_term_input` and notes its outcome in kit.typed.
class SessionPageDriver : public PageDriver {
 public:
  SessionPageDriver(shell::Application& app, std::string name, const char* kit,
                    std::chrono::seconds wait_timeout = std::chrono::seconds(15))
      : PageDriver(app, std::move(name), std::chrono::seconds(10), wait_timeout), kit_(kit) {}

  // Waits for the window's page and the bridge, then runs the kit in it.
  bool page(const std::string& label) {
    if (!wait_until(label, "document.readyState === 'complete' && !!window.__zorvaBridge",
                    "the page of \"" + label + "\" loads")) {
      return false;
    }
    auto kit = evaluate(label, kit_);
    check(kit && *kit == "ready", "the page kit runs in \"" + label + "\"");
    return kit && *kit == "ready";
  }

  // Types into the session from the page and waits for the answer.
  bool type(const std::string& label, std::uint32_t id, const std::string& data) {
    auto called = evaluate(
        label, "kit.type(" + std::to_string(id) + ", " + nlohmann::json(data).dump() + ")");
    if (!called) {
      fail("typing: " + called.error());
      return false;
    }
    if (!wait_until(label, "kit.typed !== null", "typing is answered")) return false;
    auto typed = value(label, "kit.typed");
    check(typed && *typed == "ok", "typing answered " + (typed ? typed->dump() : typed.error()));
    return typed && *typed == "ok";
  }

 private:
  const char* kit_;
};

// A session of bash in the home folder; its number, or 0 (and a failure noted).
inline std::uint32_t open_in_home(PageDriver& d) {
  auto s = open_session(home_or_root(), 100, 30);
  if (!s) {
    d.fail("a session opens: " + s.error());
    return 0;
  }
  return (*s)["id"].get<std::uint32_t>();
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
