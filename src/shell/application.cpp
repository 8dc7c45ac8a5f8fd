/*
 * Runs the shell's GTK main loop and the application object around it. AppBuilder collects hooks
 * and handlers; build() starts GTK, moves them into a new Application, claims the single instance
 * and makes the menu. run() posts the set-up hook and spins the loop until begin_exit quits it. It
 * then sends the final event, destroys the remaining windows, and either returns the exit code or
 * re-executes the program. Other threads reach the main thread through a shared PostQueue, drained
 * by one idle source at a time, while the window map is written on the main thread and read
 * elsewhere under windows_mutex_.
 */
#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "shell/own_scheme.hpp"
#include "shell/paths.hpp"
#include "shell/single_instance.hpp"
#include "shell/update_install.hpp"

namespace zorva::shell {

namespace {

// Flushes every open output stream before aborting, so the message and any buffered output are not
// lost with the process.
[[noreturn]] void internal_fault(const std::string& what) {
  std::fprintf(stderr, "ZORVA app: internal fault: %s\n", what.c_str());
  std::fflush(nullptr);
  std::abort();
}

// Idle callback whose data is the heap copy of the shared pointer made in post; removing the
// source after one run means the next post schedules a fresh one.
gboolean run_posted(gpointer data) {
  (*static_cast<std::shared_ptr<PostQueue>*>(data))->run();
  return G_SOURCE_REMOVE;
}

// Destroy notify of the idle source: releases that heap shared pointer, so the queue can die once
// the Application is gone too.
void free_posted(gpointer data) {
  delete static_cast<std::shared_ptr<PostQueue>*>(data);
}

void set_default_icon(const std::vector<std::uint8_t>& rgba) {
  // Only a 32 by 32 RGBA image (32 * 32 * 4 = 4096 bytes) is accepted; any other size leaves the
  // default icon unchanged.
  if (rgba.size() != 32 * 32 * 4) return;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  // Rows are 32 * 4 = 128 bytes apart with no padding, and alpha is present, matching the size
  // check above.
  GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pix);
  g_object_unref(pix);
}

// The restart starts the program anew with the same arguments: the application
// image when one runs (the update replaced that file, not the mounted copy we
// run from), else the executable's own path.
[[noreturn]] void exec_self() {
  std::string program = restart_program();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // Reads the process's own NUL-separated arguments; argv below points into this string, so it
  // must live until execv.
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<char*> argv;
  for (size_t start = 0; start < all.size();) {
    argv.push_back(all.data() + start);
    // When no NUL follows, find gives npos and npos + 1 wraps to 0, which ends the loop. For
    // "a\0b\0" the pointers land at offsets 0 and 2, and start reaches 4, the size.
    start = all.find('\0', start) + 1;
    if (start == 0) break;
  }
  // An unreadable or empty cmdline still yields an argv[0].
  if (argv.empty()) argv.push_back(program.data());
  if (running_appimage()) argv[0] = program.data();
  argv.push_back(nullptr);
  // execv only returns on failure, and an empty program path skips it; both cases end in the abort
  // below.
  if (!program.empty()) execv(program.c_str(), argv.data());
  internal_fault("could not restart the application");
}

}  // namespace

// Work posted from other threads waits here and runs in one idle source: while
// that source is due, further posts only join the list, so a burst of answers
// costs the main loop one wake-up rather than one each.
bool PostQueue::add(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(fn));
  // A run is already due and will pick this closure up, so the caller schedules nothing.
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

void PostQueue::run() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(mutex_);
    // The list is swapped out and scheduled_ cleared under the lock, before any closure runs.
    // Closures can therefore post again: such posts start a new list and schedule a new idle
    // source instead of being lost.
    now.swap(waiting_);
    scheduled_ = false;
  }
  // Closures run outside the lock, in the order they were added, each guarded on its own.
  for (auto& fn : now) {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ZORVA app: a task on the main thread failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "ZORVA app: a task on the main thread failed\n");
    }
  }
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler h) {
  window_event_ = std::move(h);
  return *this;
}

AppBuilder& AppBuilder::single_instance(SecondInstanceHandler h) {
  second_instance_ = std::move(h);
  return *this;
}

AppBuilder& AppBuilder::argument_bounds(ArgumentBounds bounds) {
  argument_bounds_ = std::move(bounds);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler h) {
  invoke_handler_ = std::move(h);
  return *this;
}

AppBuilder& AppBuilder::page_extension(bool use) {
  use_page_extension_ = use;
  return *this;
}

AppBuilder& AppBuilder::menu(MenuHook h) {
  menu_ = std::move(h);
  return *this;
}

AppBuilder& AppBuilder::on_menu_event(MenuEventHandler h) {
  menu_event_ = std::move(h);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook h) {
  setup_ = std::move(h);
  return *this;
}

Result<std::unique_ptr<Application>> AppBuilder::build(AppContext context) {
  // The context is moved out only when the other overload asks for it, which happens after GTK has
  // started.
  return build([&context] { return std::move(context); });
}

Result<std::unique_ptr<Application>> AppBuilder::build(
    const std::function<AppContext()>& take_context) {
  // Fails before the context is taken, so take_context is never called without a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    return make_error("failed to initialise GTK: no display could be opened");
  }
  auto app = std::unique_ptr<Application>(new Application());
  // Records the building thread as the main thread; is_main_thread, on_main and ask all compare
  // against it.
  app->main_thread_ = std::this_thread::get_id();
  app->context_ = take_context();
  app->window_event_ = std::move(window_event_);
  app->second_instance_ = std::move(second_instance_);
  app->setup_ = std::move(setup_);
  app->invoke_handler_ = std::move(invoke_handler_);
  app->argument_bounds_ = std::move(argument_bounds_);
  app->menu_event_ = std::move(menu_event_);
  app->use_page_extension_ = use_page_extension_;
  app->state_ = std::move(state_);

  // The single-instance claim is made only when a single_instance handler was given.
  if (app->second_instance_) {
    bool handed_over = false;
    Application* raw = app.get();
    // The callback holds a raw pointer to the Application. single_instance_ is declared after
    // second_instance_ and is reset in run, so the claim goes before the handler it calls.
    app->single_instance_ = SingleInstance::claim(
        app->context_.config.identifier,
        [raw](std::vector<std::string> args, std::string cwd) {
          raw->second_instance_(*raw, std::move(args), std::move(cwd));
        },
        handed_over);
    // Another instance took our arguments: the process ends here with code 0 after flushing,
    // running no destructors and never returning to the caller.
    if (handed_over) {
      std::fflush(nullptr);
      _exit(0);
    }
  }
  set_default_icon(app->context_.window_icon);
  // The menu hook runs once with the built application; if it fails, the new application is
  // dropped and the hook's error returned.
  if (menu_) {
    auto made = menu_(*app);
    if (!made) return make_error(made.error());
    app->menu_ = std::move(made).value();
  }
  return app;
}

// Releases the one reference web_context() took, if it was ever made.
Application::~Application() {
  if (web_context_) g_object_unref(web_context_);
}

WebKitWebContext* Application::web_context() {
  // Made on first call and reused after; the own scheme is registered before any page can use the
  // context.
  if (!web_context_) {
    web_context_ = webkit_web_context_new();
    register_own_scheme(web_context_, *this);
    // The page module carries the page bridge's calls, so it is loaded whenever it
    // is there; channel deliveries go through it unless asked otherwise.
    if (auto folder = page_extension_folder()) {
      webkit_web_context_set_web_extensions_directory(web_context_, folder->c_str());
      // page_extension_ stays false when the folder is missing, whatever the builder asked for.
      page_extension_ = use_page_extension_;
    } else {
      std::fprintf(stderr,
                   "ZORVA app: the page extension is missing; pages cannot call the "
                   "application\n");
    }
  }
  return web_context_;
}

void Application::page_extension_unanswered() {
  // Only the first report in a run of the process is printed.
  if (said_extension_unanswered_) return;
  said_extension_unanswered_ = true;
  std::fprintf(stderr,
               "ZORVA app: a page's process did not load the page extension; terminal output "
               "goes to that page the slower way\n");
}

void Application::post(std::function<void()> fn) {
  // An idle source is added only when add says none is due. The source holds its own shared
  // pointer to the queue, released by free_posted.
  if (posted_->add(std::move(fn))) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::shared_ptr<PostQueue>(posted_),
                    free_posted);
  }
}

void Application::on_main(std::function<void()> fn) {
  // On the main thread fn has run before on_main returns; elsewhere it waits for the next idle
  // run.
  if (is_main_thread()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

void Application::exit(int code) {
  // Goes through on_main so that begin_exit, which touches main-thread-only state, runs on the
  // main thread.
  on_main([this, code] { begin_exit(code, false); });
}

void Application::restart() {
  on_main([this] { begin_exit(0, true); });
}

void Application::begin_exit(int code, bool restart) {
  // The first request wins: later exit or restart calls do nothing, so the code and restart flag
  // stay those of the first.
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  restart_ = restart;
  // The handler sees ExitRequested while the loop still runs; the quit below only ends the loop
  // once control returns to it.
  if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::ExitRequested, code});
  // Without a running loop, only the code and restart flag are recorded.
  if (loop_) g_main_loop_quit(static_cast<GMainLoop*>(loop_));
}

int Application::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  loop_ = loop;

  // Posted rather than called, so set-up and the Ready event run from inside the loop; a failing
  // set-up aborts the process with its error.
  post([this] {
    if (setup_) {
      auto r = setup_(*this);
      if (!r) internal_fault("set-up failed: " + r.error());
    }
    if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::Ready, 0});
  });

  g_main_loop_run(loop);

  // The application's final step comes before the shell tears anything down.
  if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::Exit, exit_code_});

  // Windows are collected under the lock but destroyed outside it, so code reached during
  // destruction may take windows_mutex_ again.
  std::vector<GtkWidget*> remaining;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, st] : windows_) {
      if (st->window) remaining.push_back(st->window);
    }
  }
  for (GtkWidget* w : remaining) gtk_widget_destroy(w);
  // Released before any re-exec, since execv runs no destructors.
  single_instance_.reset();
  std::fflush(nullptr);
  // A restart never returns from here.
  if (restart_) exec_self();
  // Cleared before the unref, so a later begin_exit does not quit a freed loop.
  loop_ = nullptr;
  g_main_loop_unref(loop);
  return exit_code_;
}

void Application::menu_event(const std::string& id) {
  if (menu_event_) menu_event_(*this, id);
}

std::optional<Window> Application::get_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  // An unknown label gives nothing rather than an error.
  if (it == windows_.end()) return std::nullopt;
  return Window(it->second);
}

std::vector<Window> Application::windows() {
  std::lock_guard lock(windows_mutex_);
  std::vector<Window> out;
  for (auto& [label, st] : windows_) out.emplace_back(st);
  return out;
}

Result<Window> Application::register_window(std::shared_ptr<WindowState> st) {
  std::lock_guard lock(windows_mutex_);
  // emplace keeps the existing entry for a duplicate label; the call then fails without replacing
  // it.
  auto [it, inserted] = windows_.emplace(st->label, st);
  if (!inserted) return make_error("a window with the label \"" + st->label + "\" already exists");
  return Window(it->second);
}

void Application::window_close_requested(WindowState& st, bool& prevent) {
  if (!window_event_) return;
  std::shared_ptr<WindowState> keep;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(st.label);
    // The state must be the one registered under its label; a stale or replaced state is ignored
    // and prevent is left untouched.
    if (it == windows_.end() || it->second.get() != &st) return;
    // keep holds the state alive while the handler runs outside the lock.
    keep = it->second;
  }
  WindowEvent ev{WindowEventKind::CloseRequested, Window(keep)};
  window_event_(*this, ev);
  // The handler decides through WindowEvent::prevent_close.
  prevent = ev.close_prevented;
}

void Application::window_destroyed(WindowState& st) {
  std::shared_ptr<WindowState> keep;
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(st.label);
    // Same identity check as for close requests, so a state is removed once, and only if it is the
    // registered one.
    if (it == windows_.end() || it->second.get() != &st) return;
    keep = it->second;
    windows_.erase(it);
    // Whether the map is now empty is decided under the same lock as the erase.
    last = windows_.empty();
  }
  if (window_event_) {
    WindowEvent ev{WindowEventKind::Destroyed, Window(keep)};
    window_event_(*this, ev);
  }
  // Closing the last window ends the application, as users expect.
  if (last && !exiting_) begin_exit(0, false);
}

}  // namespace zorva::shell
