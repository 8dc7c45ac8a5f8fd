#include "main/app_main.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "main/app_context.hpp"
#include "main/app_menu.hpp"
#include "main/command_dispatch.hpp"
#include "main/run_events.hpp"
#include "main/setup.hpp"
#include "main/sidecar.hpp"
#include "main/tray.hpp"
#include "platform/descriptors.hpp"
#include "platform/session_bus.hpp"
#include "shell/application.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/terminal_windows.hpp"

namespace zorva {

namespace {

constexpr const char* kNvidiaMarker = "/proc/driver/nvidia/version";
constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void internal_fault(const char* what) {
  std::fprintf(stderr, "ZORVA app: internal fault: %s\n", what);
  std::fflush(nullptr);
  std::abort();
}

struct ContextJob {
  std::span<const shell::EmbeddedAsset> pages;
  std::unique_ptr<shell::AppContext> context;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context = std::make_unique<shell::AppContext>(run_context_builder(job->pages));
  return nullptr;
}

// The context is made on a thread of its own with a large stack, started at once
// and joined when it is taken: it is made while GTK starts on the main thread.
class ContextOnBigStack {
 public:
  ContextOnBigStack() : job_{embedded_pages(), nullptr} {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setstacksize(&attr, kContextStack) != 0) {
      internal_fault("cannot create a thread with an 8 MiB stack");
    }
    if (pthread_create(&tid_, &attr, context_thread, &job_) != 0) {
      internal_fault("cannot create a thread with an 8 MiB stack");
    }
    pthread_attr_destroy(&attr);
  }
  ContextOnBigStack(const ContextOnBigStack&) = delete;
  ContextOnBigStack& operator=(const ContextOnBigStack&) = delete;
  ~ContextOnBigStack() { join(); }

  void join() {
    if (joined_) return;
    pthread_join(tid_, nullptr);
    joined_ = true;
  }

  shell::AppContext take() {
    join();
    if (!job_.context) internal_fault("the app context was not made");
    return std::move(*job_.context);
  }

 private:
  ContextJob job_;
  pthread_t tid_{};
  bool joined_ = false;
};

}  // namespace

bool should_disable_dmabuf(bool nvidia_marker_readable, const char* current_value) {
  return nvidia_marker_readable && current_value == nullptr;
}

void apply_dmabuf_switch() {
  struct stat st;
  bool marker = ::stat(kNvidiaMarker, &st) == 0;
  if (should_disable_dmabuf(marker, std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
}

void show_main_window(shell::Application& app) {
  auto main = app.get_window("main");
  if (!main) return;
  // Each step runs even when the one before failed.
  (void)main->show();
  (void)main->unminimize();
  (void)main->focus();
}

void on_second_instance(shell::Application& app, std::vector<std::string>, std::string) {
  show_main_window(app);
}

shell::AppBuilder application_builder(shell::SetupHook setup) {
  shell::AppBuilder builder;
  builder.menu(build_app_menu)
      .on_menu_event(handle_menu_event)
      .on_window_event(handle_window_event)
      .invoke_handler(handle_command)
      .argument_bounds(command_argument_bound)
      .single_instance(on_second_instance)
      .manage(std::make_shared<Sidecar>())
      .manage(std::make_shared<ServerAddress>())
      .setup(std::move(setup));
  return builder;
}

int app_main() {
  // Before any thread exists and before the window system is touched.
  apply_dmabuf_switch();
  // Sessions, channels and web processes each take descriptors: use what the
  // system allows (the bounds on them are set from it).
  platform::raise_descriptor_limit();
  // The tray's library and image are made ready beside the context and the build;
  // the tray itself is still made in its place, in set-up.
  prepare_tray_early();
  platform::connect_session_bus_early();

  ContextOnBigStack context;
  auto app = application_builder(setup_app).build([&context] { return context.take(); });
  if (!app) {
    context.join();
    std::fprintf(stderr, "ZORVA could not build its app: %s\n", app.error().c_str());
    std::fflush(nullptr);
    std::exit(1);
  }
  std::unique_ptr<shell::Application> owned = std::move(app).value();
  int code = owned->run(on_run_event);
  // Threads of the application's (the launcher, the update task, session readers)
  // may still be using it, and the caller ends the process right away: it is never
  // destroyed under their feet.
  (void)owned.release();
  return code;
}

}  // namespace zorva
