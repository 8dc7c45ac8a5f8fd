// The window shell's application: the GTK main loop on the main thread, windows by
// label, run events, managed state and the facilities registered at build time.
// It knows nothing of the application's own commands or windows.
#pragma once

#include <any>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "platform/result.hpp"
#include "shell/context.hpp"
#include "shell/invoke.hpp"
#include "shell/menu.hpp"
#include "shell/window.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace zorva::shell {

class Application;
class SingleInstance;

// Closures posted to the main thread, run in the order they came.
class PostQueue {
 public:
  // True when the caller must schedule a run: nothing was scheduled yet.
  bool add(std::function<void()> fn);
  // Main thread: runs what waits now; a failing closure does not stop the rest.
  void run();

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> waiting_;
  bool scheduled_ = false;
};

enum class RunEventKind {
  Ready,          // the loop runs; the set-up hook has been called
  ExitRequested,  // someone asked for an exit; the loop is about to end
  Exit,           // final event: the loop ended, the shell's clean-up follows
};

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  Window window;
  // Only meaningful for CloseRequested: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

using SetupHook = std::function<Result<void>(Application&)>;
using RunEventHandler = std::function<void(Application&, const RunEvent&)>;
using WindowEventHandler = std::function<void(Application&, WindowEvent&)>;
// What each command's arguments may hold, by command name; called on the main
// thread for every admitted call, before its body is read.
using ArgumentBounds = std::function<ArgumentBound(std::string_view command)>;
using SecondInstanceHandler =
    std::function<void(Application&, std::vector<std::string> args, std::string cwd)>;

class AppBuilder {
 public:
  AppBuilder& on_window_event(WindowEventHandler h);
  AppBuilder& single_instance(SecondInstanceHandler h);
  AppBuilder& setup(SetupHook h);
  // The application's handler for admitted calls of commands that are not the shell's.
  AppBuilder& invoke_handler(CommandHandler h);
  // The bounds of the commands' arguments; without them every command may take a
  // body of the shell's own limits.
  AppBuilder& argument_bounds(ArgumentBounds bounds);
  // The application menu, made once when the application is built, and the one
  // handler of its chosen items.
  AppBuilder& menu(MenuHook h);
  AppBuilder& on_menu_event(MenuEventHandler h);
  // Whether channel text reaches the pages through the page extension when it is
  // installed (the default); without it every delivery is a script call.
  AppBuilder& page_extension(bool use);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_[std::type_index(typeid(T))] = std::move(value);
    return *this;
  }

  // Builds the application; for a second launch it hands over to the running
  // instance and ends the process with code 0 instead of returning.
  Result<std::unique_ptr<Application>> build(AppContext context);
  // The same, with the context asked for once the window system is up, so that it
  // can be made beside GTK's start-up. It is not asked for when GTK cannot start.
  Result<std::unique_ptr<Application>> build(const std::function<AppContext()>& take_context);

 private:
  friend class Application;
  WindowEventHandler window_event_;
  SecondInstanceHandler second_instance_;
  SetupHook setup_;
  CommandHandler invoke_handler_;
  ArgumentBounds argument_bounds_;
  MenuHook menu_;
  MenuEventHandler menu_event_;
  bool use_page_extension_ = true;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const AppContext& context() const { return context_; }
  const CommandHandler& command_handler() const { return invoke_handler_; }
  ArgumentBound argument_bound(std::string_view command) const {
    return argument_bounds_ ? argument_bounds_(command) : ArgumentBound{};
  }
  // The web context of every window: the application's own, made on first use
  // with the own scheme registered on it. Main thread only.
  WebKitWebContext* web_context();
  // Whether the web processes load the application's page extension, which takes
  // channel messages to the pages (else they go as script calls). Known once
  // web_context() has been made. Main thread only.
  bool page_extension() const { return page_extension_; }
  // A page's process did not take a message meant for the extension (it could not
  // load it): said on standard error, once per process run of the application.
  // Deliveries to that web view's process are script calls from then on; the
  // other web views keep the extension.
  void page_extension_unanswered();

  // Runs the main loop until an exit, handles the final exit event, destroys the
  // remaining windows and gives the exit code (after a restart request it starts
  // the executable anew instead). Threads of the application's (session readers,
  // the blocking pool, the launcher) may still be running when it returns, so the
  // caller ends the process with _exit rather than letting static destructors run
  // under their feet.
  int run(RunEventHandler handler);

  // Runs fn on the main thread, later, from any thread.
  void post(std::function<void()> fn);
  // Runs fn on the main thread and waits for its answer. On the main thread it
  // runs at once. Never call it while holding a lock the main thread may want.
  template <class F>
  auto ask(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (is_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut.get();
  }
  // Runs fn now when on the main thread, else posts it.
  void on_main(std::function<void()> fn);
  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Asks the loop to end with this code; from any thread. The first request wins.
  void exit(int code);
  // Ends like exit(0) and then starts the executable anew.
  void restart();

  // Windows by label. Safe from any thread.
  std::optional<Window> get_window(const std::string& label);
  std::vector<Window> windows();

  template <class T>
  std::shared_ptr<T> state() const {
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The application menu, or null when the application has none.
  const Menu* menu() const { return menu_ ? &*menu_ : nullptr; }
  // Hands a chosen item's id to the menu-event handler. Main thread only.
  void menu_event(const std::string& id);

  // --- used by the window layer, main thread only
  Result<Window> register_window(std::shared_ptr<WindowState> state);
  void window_close_requested(WindowState& st, bool& prevent);
  void window_destroyed(WindowState& st);

 private:
  friend class AppBuilder;
  Application() = default;
  void begin_exit(int code, bool restart);

  AppContext context_;
  std::thread::id main_thread_;
  WindowEventHandler window_event_;
  SecondInstanceHandler second_instance_;
  SetupHook setup_;
  CommandHandler invoke_handler_;
  ArgumentBounds argument_bounds_;
  std::optional<Menu> menu_;
  MenuEventHandler menu_event_;
  RunEventHandler run_handler_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::unique_ptr<SingleInstance> single_instance_;

  // Main thread only, except through the mutex-guarded snapshot below.
  std::map<std::string, std::shared_ptr<WindowState>> windows_;
  std::mutex windows_mutex_;  // guards windows_ for lookups from other threads

  // Shared with the idle source that runs it, which may outlive the application.
  std::shared_ptr<PostQueue> posted_ = std::make_shared<PostQueue>();
  bool exiting_ = false;  // main thread only
  int exit_code_ = 0;
  bool restart_ = false;
  void* loop_ = nullptr;                     // GMainLoop*
  WebKitWebContext* web_context_ = nullptr;  // owned: one reference
  bool use_page_extension_ = true;
  bool page_extension_ = false;
  bool said_extension_unanswered_ = false;
};

}  // namespace zorva::shell
