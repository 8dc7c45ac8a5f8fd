// Windows of the shell: one GTK window holding one web view, known by a unique
// label. `Window` is a cheap handle that may be copied to any thread; every
// operation runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/url.hpp"

typedef struct _GtkWidget GtkWidget;
typedef void (*GCallback)(void);
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace zorva::shell {

class Application;
struct PageLink;
struct CallQueue;

using NavigationHook = std::function<bool(const platform::Url&)>;
using NewWindowHook = std::function<void(const platform::Url&)>;

struct PageScript {
  std::string source;
  bool main_frame_only = true;  // never runs in sub-frames when set
};

// Main-thread record of one window. Handles keep it alive; `window` turns null
// once GTK destroyed the window, so a stale handle never reaches a newer window
// that happens to reuse the label.
struct WindowState {
  std::uint64_t id = 0;
  std::string label;
  Application* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  // Scripts held for the page that a load in progress brings: each runs once that
  // load has finished, and is dropped when the load fails or another one starts,
  // so it never runs in a page it was not meant for.
  struct HeldScript {
    std::uint64_t load = 0;  // the load it waits for
    std::string source;
  };
  std::vector<HeldScript> pending_scripts;
  std::uint64_t load_serial = 0;     // bumped when a load starts
  bool load_active = false;          // between a load's start and its end
  std::uint64_t committed_load = 0;  // the load whose page is on show
  bool load_failed = false;          // the load of that number failed
  // Recovery from a web process that died. The last page of its own the view
  // committed (never the notice below); whether the view shows no live page of its
  // own (its process died, or it shows that notice); when the last reload after a
  // death went out; and whether the next commit is that notice.
  std::string last_page_uri;
  bool page_lost = false;
  std::int64_t recovered_at = 0;  // monotonic microseconds; 0 before any recovery
  bool notice_pending = false;
  // The page bridge: the current page's invoke key (empty until its bridge asked
  // for it), whether the page may still ask, the page's calls on their way to the
  // command handler, what channel senders may know of its page, and replies of
  // calls dropped for a wrong key (kept unanswered).
  std::string invoke_key;
  bool hello_open = false;
  std::shared_ptr<CallQueue> calls;
  // The address of the page on show: set when a load commits or the page moves
  // within itself, not when a load only starts (calls of the old page still come
  // from the old address then).
  std::string committed_uri;
  // The main frame's load that the navigation policy stopped (it left the
  // application): its failure shows no error page.
  std::string refused_load;
  // Who may move the window. WebKit tells neither which frame a navigation is for nor
  // which frame asked for it, so each navigation asked for lately is kept by its
  // address with whether its asker may move the window, and the main frame's load,
  // once it shows itself, is judged by the record of its address. `app_load` is the
  // address of the load the application itself started last; `foreign_frame` tells
  // that the page on show holds a frame of another origin.
  struct AskedNavigation {
    std::string uri;
    bool may_move = false;
  };
  std::vector<AskedNavigation> asked_navigations;
  std::string app_load;
  bool foreign_frame = false;
  std::shared_ptr<PageLink> page;
  std::vector<WebKitScriptMessageReply*> dropped_replies;

  // Connects a handler that gets this state as its data, on the window, its web
  // view or its content manager. The state owns the connection: when the window
  // is destroyed every handler it made is disconnected (those whose object still
  // lives), before the application lets go of the state, so no handler of a
  // dying web view runs on a state that is gone. Main thread only.
  void connect(void* instance, const char* signal, GCallback handler);
  void disconnect_all();

  WindowState();
  ~WindowState();

 private:
  struct Connection;
  std::vector<std::unique_ptr<Connection>> connections_;
};

class Window {
 public:
  Window(std::shared_ptr<WindowState> st) : st_(std::move(st)) {}

  const std::string& label() const { return st_->label; }
  std::uint64_t id() const { return st_->id; }

  // Run on the main thread; callers on other threads wait for the outcome, so
  // they learn when the window is gone.
  Result<void> show();
  Result<void> hide();
  Result<void> minimize();
  Result<void> unminimize();
  Result<void> maximize();
  Result<void> unmaximize();
  Result<void> set_fullscreen(bool on);
  Result<void> focus();
  Result<void> close();    // as if the user closed it: a close request first
  Result<void> destroy();  // gone at once, no close request
  // Runs a script in the page on show now, whatever loads meanwhile; its outcome
  // is dropped.
  Result<void> eval(std::string script);
  // Runs a script in the page a load in progress brings, once it has loaded (at
  // once when nothing loads); dropped if that load fails or another one starts.
  Result<void> eval_when_loaded(std::string script);
  // Loads the page on show anew: in the page itself while it lives, else (its
  // process died, or it shows the notice of a page that kept dying) the last page
  // the view committed.
  Result<void> reload();
  // Where the window stands on the screen, in logical pixels.
  Result<void> set_position(int x, int y);
  Result<void> load(const platform::Url& url);
  Result<void> set_size(int width, int height);
  Result<void> set_min_size(int width, int height);
  // The page zoom of the window's web view (1.0 is actual size).
  Result<void> set_zoom(double factor);
  enum class Theme { Light, Dark, System };
  // The window's own light or dark variant (its title bar), or the system's.
  Result<void> set_theme(Theme theme);

  // Questions answered by the main loop (the caller waits).
  Result<bool> is_focused() const;
  Result<bool> is_maximized() const;
  // As the window manager last told: an error while the window is not on screen.
  Result<bool> is_fullscreen() const;
  Result<std::string> url() const;
  // The address of the page on show (its load committed), not of a load on its way.
  Result<std::string> page_url() const;
  Result<std::pair<int, int>> inner_size() const;

  // Main thread only: the GTK objects, or null once the window is gone.
  GtkWidget* gtk_window() const { return st_->window; }
  WebKitWebView* webview() const { return st_->webview; }

 private:
  Result<void> op(std::function<Result<void>(WindowState&)> fn);
  std::shared_ptr<WindowState> st_;
};

// Where a new window's web view starts.
struct WindowAddress {
  static WindowAddress external(const platform::Url& url) { return {url.str(), false}; }
  // A page of the shell's own scheme, such as "index.html".
  static WindowAddress app_page(const std::string& path) { return {path, true}; }
  std::string text;
  bool own_scheme = false;
};

class WindowBuilder {
 public:
  WindowBuilder(std::string label, WindowAddress address)
      : label_(std::move(label)), address_(std::move(address)) {}

  WindowBuilder& title(std::string t) {
    title_ = std::move(t);
    return *this;
  }
  WindowBuilder& inner_size(int w, int h) {
    size_ = {w, h};
    return *this;
  }
  WindowBuilder& min_inner_size(int w, int h) {
    min_size_ = {w, h};
    return *this;
  }
  WindowBuilder& script(PageScript s) {
    scripts_.push_back(std::move(s));
    return *this;
  }
  WindowBuilder& on_navigation(NavigationHook h) {
    nav_ = std::move(h);
    return *this;
  }
  WindowBuilder& on_new_window(NewWindowHook h) {
    new_window_ = std::move(h);
    return *this;
  }

  // From any thread: the build itself happens on the main thread.
  Result<Window> build(Application& app);

 private:
  Result<Window> build_on_main(Application& app);

  std::string label_;
  WindowAddress address_;
  std::string title_;
  std::pair<int, int> size_{800, 600};
  std::optional<std::pair<int, int>> min_size_;
  std::vector<PageScript> scripts_;
  NavigationHook nav_;
  NewWindowHook new_window_;
};

}  // namespace zorva::shell
