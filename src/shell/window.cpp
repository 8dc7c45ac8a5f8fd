#include "shell/window.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "platform/stdout_lines.hpp"
#include "shell/application.hpp"
#include "shell/bridge.hpp"
#include "shell/channel.hpp"
#include "shell/menu.hpp"
#include "shell/own_scheme.hpp"

namespace zorva::shell {

namespace {

const char* kGone = "the window is gone";

std::atomic<std::uint64_t> g_next_window_id{1};

// A shown window's requests wait in the display connection's buffer until the main
// loop next gets round to it, which may be after the rest of the work of this turn
// (the start-up's launcher, a web process being spawned). Sent now, the window
// appears as soon as it is ready.
void send_to_display(GtkWidget* win) {
  gdk_display_flush(gtk_widget_get_display(win));
}

// Called inside a catch block of a GTK or WebKit callback: nothing may leave one, so a
// fault of a hook is reported here and the callback gives its safe answer.
void report_fault(const char* where) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    platform::write_stderr_line(std::string("ZORVA app: ") + where + " failed: " + e.what());
  } catch (...) {
    platform::write_stderr_line(std::string("ZORVA app: ") + where + " failed");
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  bool prevent = false;
  try {
    st->app->window_close_requested(*st, prevent);
  } catch (...) {
    report_fault("the close request of a window");
  }
  return prevent ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  // The web view and its content manager may still signal while they go: none
  // of them reaches this state, which the application may now let go of.
  st->disconnect_all();
  if (st->page) {
    st->page->alive.store(false, std::memory_order_release);
    end_page_channels(*st->page);
  }
  st->window = nullptr;
  st->webview = nullptr;
  try {
    st->app->window_destroyed(*st);
  } catch (...) {
    report_fault("the end of a window");
  }
}

std::optional<platform::Url> request_url(WebKitNavigationAction* action) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (!uri) return std::nullopt;
  auto parsed = platform::Url::parse(uri);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// Schemes a frame can load in place. WebKit does not tell the UI process which frame a
// navigation is for, so a load of these is let through here and judged once it shows
// itself as the main frame's (load started or redirected, then its response): a
// sub-frame's own loads stay in that frame and never reach the navigation hook.
bool loads_in_a_frame(const platform::Url& url) {
  const std::string& scheme = url.scheme();
  if (scheme == "http" || scheme == "https" || scheme == "data" || scheme == "blob" ||
      scheme == kOwnScheme) {
    return true;
  }
  const std::string text = url.str();
  return text == "about:blank" || text == "about:srcdoc";
}

// The address's web origin as text ("scheme://host:port"), none for an address
// without a host.
std::optional<std::string> web_origin_of(const std::string& address) {
  auto url = platform::Url::parse(address);
  if (!url || !url->host()) return std::nullopt;
  auto port = url->port_or_known_default();
  return url->scheme() + "://" + *url->host() + ":" + (port ? std::to_string(*port) : "");
}

// The asking document's address, as the request's Referer gives it: empty when the
// asker sent none, or an empty one (`noreferrer`, a no-referrer policy).
std::string referrer_of(WebKitNavigationAction* action) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  SoupMessageHeaders* headers = req ? webkit_uri_request_get_http_headers(req) : nullptr;
  const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  return referrer ? referrer : "";
}

bool of_the_page_on_show(const WindowState& st, const std::string& address) {
  auto asking = web_origin_of(address);
  return asking && asking == web_origin_of(st.committed_uri);
}

// Whether a new window was asked for by the page on show or by the user. The request
// carries the asking document's origin as its Referer (a page may leave it out, never
// put another origin in it). The user's own click opens from any frame; without one,
// a frame of another origin is refused, and so is a request that names no asker.
bool may_open_a_window(WindowState& st, WebKitNavigationAction* action) {
  if (webkit_navigation_action_is_user_gesture(action)) return true;
  std::string referrer = referrer_of(action);
  return !referrer.empty() && of_the_page_on_show(st, referrer);
}

void new_window_asked(WindowState& st, WebKitNavigationAction* action) {
  if (!st.on_new_window || !may_open_a_window(st, action)) return;
  if (auto url = request_url(action)) st.on_new_window(*url);
}

// Whether the one who asked for a navigation may move the window, should it be the
// main frame's: the user's click, the application, going back, forward or reloading,
// and the page on show. A frame of another origin moves it only by the user's click.
// A request that names no asker (no-referrer) is the page's own while the page holds
// no frame of another origin; with such a frame it cannot be told from that frame's,
// and is refused.
bool may_move_the_window(const WindowState& st, WebKitNavigationAction* action, const char* uri) {
  if (webkit_navigation_action_is_user_gesture(action)) return true;
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return true;
    default:
      break;
  }
  // The application's own load, also where the server sends it on.
  if (uri && !st.app_load.empty() &&
      (st.app_load == uri || webkit_navigation_action_is_redirect(action))) {
    return true;
  }
  std::string referrer = referrer_of(action);
  if (referrer.empty()) return !st.foreign_frame;
  return of_the_page_on_show(st, referrer);
}

// Kept for the main frame's load of that address; a few dozen at most, the oldest go.
constexpr std::size_t kAskedNavigationsKept = 32;

void navigation_asked(WindowState& st, WebKitNavigationAction* action) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (!uri) return;
  if (st.asked_navigations.size() >= kAskedNavigationsKept) {
    st.asked_navigations.erase(st.asked_navigations.begin());
  }
  st.asked_navigations.push_back({uri, may_move_the_window(st, action, uri)});
}

// The main frame's document of an address has come, or its load failed: whether its
// asker may move the window, by the latest record of that address (none when nobody
// is known to have asked). The records of that address go.
std::optional<bool> asker_may_move_the_window(WindowState& st, const char* uri) {
  if (!uri) return std::nullopt;
  std::optional<bool> may;
  for (const auto& a : st.asked_navigations) {
    if (a.uri == uri) may = a.may_move;
  }
  std::erase_if(st.asked_navigations,
                [&](const WindowState::AskedNavigation& a) { return a.uri == uri; });
  return may;
}

// The main frame's load is going to an address: true when it may.
bool main_frame_may_load(WindowState& st, const char* uri) {
  if (!st.on_navigation || !uri) return true;
  auto url = platform::Url::parse(uri);
  // An address that does not even parse cannot be judged safe: keep the page.
  return url && st.on_navigation(*url);
}

// A frame's document arrived (never the main frame's): a frame of another origin than
// the page's, or of none (data:), marks the page as holding one.
void frame_document_arrived(WindowState& st, const char* uri) {
  if (!uri) return;
  const std::string text = uri;
  if (text == "about:blank" || text == "about:srcdoc") return;  // the parent's own origin
  if (!of_the_page_on_show(st, text)) st.foreign_frame = true;
}

// Loads an address for the application itself (not for a page), so that its asker is
// known when the load shows itself.
void load_for_the_app(WindowState& st, const std::string& uri) {
  webkit_web_view_load_uri(st.webview, uri.c_str());
  const char* taken = webkit_web_view_get_uri(st.webview);
  st.app_load = taken ? taken : uri;
}

gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       WindowState* st) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!st->on_navigation) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    auto url = request_url(action);
    if (url && loads_in_a_frame(*url)) {
      navigation_asked(*st, action);  // judged once it shows itself as the main frame's load
      return FALSE;
    }
    // Nothing a frame can show (mail, telephone, other programs' schemes): only the
    // user's own click hands it on, whichever frame it came from.
    if (url && webkit_navigation_action_is_user_gesture(action)) (void)st->on_navigation(*url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links with a target arrive here; scripts' window.open arrives at "create".
    // Both end in the new-window hook and never in a second web view.
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    webkit_policy_decision_ignore(decision);
    new_window_asked(*st, webkit_navigation_policy_decision_get_navigation_action(nav));
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The last word on the main frame's page, should its load have gone elsewhere
    // than its start and redirects said.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_response_policy_decision_get_request(response);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      frame_document_arrived(*st, uri);
      return FALSE;
    }
    // Asked for by a frame of another origin without the user's click: refused, and
    // not handed on either.
    if (st->on_navigation && !asker_may_move_the_window(*st, uri).value_or(false)) {
      st->refused_load = uri ? uri : "";
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (main_frame_may_load(*st, uri)) return FALSE;
    st->refused_load = uri ? uri : "";
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  try {
    return decide_policy(decision, type, static_cast<WindowState*>(data));
  } catch (...) {
    // A navigation that could not be judged is not made.
    report_fault("the navigation policy");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) try {
  auto* st = static_cast<WindowState*>(data);
  if ((event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) &&
      !main_frame_may_load(*st, webkit_web_view_get_uri(view))) {
    // The main frame set out for an address that leaves the application: the hook
    // handed it on, and the page stays where it was (the load ends as a failed one).
    const char* uri = webkit_web_view_get_uri(view);
    st->refused_load = uri ? uri : "";
    webkit_web_view_stop_loading(view);
  }
  if (event == WEBKIT_LOAD_STARTED) {
    ++st->load_serial;
    st->load_active = true;
    st->load_failed = false;
    // Scripts held for a load that another one replaced before it ended go.
    std::erase_if(st->pending_scripts,
                  [&](const WindowState::HeldScript& h) { return h.load < st->load_serial; });
  }
  // A committed load replaces the page: channels made by the old one are dead, and
  // let go of what they hold now.
  if (event == WEBKIT_LOAD_COMMITTED) {
    if (st->page) {
      st->page->generation.fetch_add(1);
      end_page_channels(*st->page);
    }
    page_committed(*st);
    st->committed_load = st->load_serial;
    const char* uri = webkit_web_view_get_uri(view);
    st->committed_uri = uri ? uri : "";
    st->foreign_frame = false;  // the new page's frames are still to come
    st->app_load.clear();
    if (st->notice_pending) {
      st->notice_pending = false;
      st->page_lost = true;
    } else {
      st->last_page_uri = st->committed_uri;
      st->page_lost = false;
    }
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  st->load_active = false;
  auto scripts = std::move(st->pending_scripts);
  st->pending_scripts.clear();
  // Only into the page this load brought: none when it failed or never committed.
  bool brought = !st->load_failed && st->committed_load == st->load_serial;
  for (auto& h : scripts) {
    if (h.load > st->load_serial) {
      st->pending_scripts.push_back(std::move(h));  // for a load still to come
    } else if (brought && h.load == st->load_serial) {
      run_script(view, h.source);
    }
  }
} catch (...) {
  report_fault("a page load");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                        gpointer data) try {
  auto* st = static_cast<WindowState*>(data);
  st->load_failed = true;
  // A load the navigation policy stopped shows no error page: the page stays.
  if (!st->refused_load.empty() && failing_uri && st->refused_load == failing_uri) {
    st->refused_load.clear();
    return TRUE;
  }
  // A main-frame load that failed before it showed itself (an outside address that
  // does not answer fails before any response): judged now. One whose asker may not
  // move the window ends there; one leaving the application is handed on; neither
  // shows an error page.
  if (st->on_navigation && !asker_may_move_the_window(*st, failing_uri).value_or(true)) {
    return TRUE;
  }
  if (!main_frame_may_load(*st, failing_uri)) return TRUE;
  return FALSE;  // WebKit's own handling goes on
} catch (...) {
  report_fault("a failed page load");
  return FALSE;
}

// Shown instead of a page whose web process keeps dying, so the window neither stays
// blank nor loads it again and again. F5 loads the page anew.
constexpr const char* kPageLostNotice =
    "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>ZORVA</title>"
    "<style>html{color-scheme:light dark}body{margin:0;height:100vh;display:flex;"
    "align-items:center;justify-content:center;font:15px/1.5 system-ui,sans-serif;"
    "text-align:center}p{margin:6px 24px}</style></head><body><div>"
    "<p>Esta página dejó de funcionar varias veces seguidas.</p>"
    "<p>Pulsa F5 para cargarla de nuevo.</p></div></body></html>";
// A page whose process dies again this soon after it was loaded anew is not loaded
// a third time by itself.
constexpr std::int64_t kRecoveryWindowUs = 30 * G_USEC_PER_SEC;

void load_page_lost_notice(WindowState& st) {
  st.notice_pending = true;
  webkit_web_view_load_html(st.webview, kPageLostNotice, "about:blank");
  st.app_load = "about:blank";
}

// The web process behind the view died (it crashed, was killed, or ran out of
// memory): its channels end at once and let go of their memory, and the view loads
// its last page again in a new process, unless it did so just before.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) try {
  auto* st = static_cast<WindowState*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "was ended"
                                                                       : "crashed";
  platform::write_stderr_line("ZORVA app: the web process of window " + st->label + " " + why);
  if (st->page) {
    st->page->generation.fetch_add(1);
    end_page_channels(*st->page);
    st->page->extension_unanswered = false;  // the next process gets the extension anew
  }
  page_committed(*st);
  st->pending_scripts.clear();
  st->load_active = false;
  st->page_lost = true;
  // The reload goes from the main loop, once WebKit is done telling of the death.
  std::weak_ptr<WindowState> weak;
  if (st->page) weak = st->page->window;
  st->app->post([weak] {
    auto s = weak.lock();
    if (!s || !s->webview || !s->page_lost) return;
    gint64 now = g_get_monotonic_time();
    bool again = s->recovered_at != 0 && now - s->recovered_at < kRecoveryWindowUs;
    if (again || s->last_page_uri.empty()) {
      load_page_lost_notice(*s);
      return;
    }
    s->recovered_at = now;
    load_for_the_app(*s, s->last_page_uri);
  });
} catch (...) {
  report_fault("the end of a web process");
}

// Moves within the page (history state, fragment) change the address without a load.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  if (webkit_web_view_is_loading(view)) return;
  const char* uri = webkit_web_view_get_uri(view);
  st->committed_uri = uri ? uri : "";
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  try {
    new_window_asked(*st, action);
  } catch (...) {
    report_fault("the new-window policy");
  }
  return nullptr;
}

}  // namespace

struct WindowState::Connection {
  GWeakRef instance;  // tells whether the object still lives
  gulong id = 0;
};

void WindowState::connect(void* instance, const char* signal, GCallback handler) {
  auto c = std::make_unique<Connection>();
  g_weak_ref_init(&c->instance, instance);
  c->id = g_signal_connect_data(instance, signal, handler, this, nullptr, GConnectFlags(0));
  connections_.push_back(std::move(c));
}

void WindowState::disconnect_all() {
  for (auto& c : connections_) {
    if (GObject* object = static_cast<GObject*>(g_weak_ref_get(&c->instance))) {
      if (g_signal_handler_is_connected(object, c->id)) g_signal_handler_disconnect(object, c->id);
      g_object_unref(object);
    }
    g_weak_ref_clear(&c->instance);
  }
  connections_.clear();
}

WindowState::WindowState() = default;

WindowState::~WindowState() {
  // Only a window that was never destroyed has connections left: a failed build.
  for (auto& c : connections_) g_weak_ref_clear(&c->instance);
  if (dropped_replies.empty()) return;
  // The last handle may go on a worker thread; WebKit objects are let go on the main one.
  auto release = [replies = std::move(dropped_replies)] {
    for (auto* r : replies) webkit_script_message_reply_unref(r);
  };
  if (app) {
    app->on_main(std::move(release));
  } else {
    release();
  }
}

Result<void> Window::op(std::function<Result<void>(WindowState&)> fn) {
  return st_->app->ask([st = st_, fn = std::move(fn)]() -> Result<void> {
    if (!st->window) return make_error(kGone);
    return fn(*st);
  });
}

Result<void> Window::load(const platform::Url& url) {
  return op([text = url.str()](WindowState& s) -> Result<void> {
    load_for_the_app(s, text);
    return {};
  });
}

Result<void> Window::set_size(int width, int height) {
  return op([=](WindowState& s) -> Result<void> {
    gtk_window_resize(GTK_WINDOW(s.window), width, height);
    return {};
  });
}

Result<void> Window::set_position(int x, int y) {
  return op([=](WindowState& s) -> Result<void> {
    gtk_window_move(GTK_WINDOW(s.window), x, y);
    return {};
  });
}

Result<void> Window::set_min_size(int width, int height) {
  return op([=](WindowState& s) -> Result<void> {
    GdkGeometry geo{};
    geo.min_width = width;
    geo.min_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &geo, GDK_HINT_MIN_SIZE);
    return {};
  });
}

Result<void> Window::set_theme(Theme theme) {
  return op([=](WindowState& s) -> Result<void> {
    GdkWindow* gdk = gtk_widget_get_window(s.window);
    if (!gdk) return make_error("the window is not realized");
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_WINDOW(gdk)) {
      // The title bar is the window manager's: it reads the variant from here.
      const char* variant = theme == Theme::Dark    ? "dark"
                            : theme == Theme::Light ? "light"
                                                    : nullptr;
      if (!variant) {
        // Following the system means what GTK itself would have set.
        gboolean prefer_dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
                     nullptr);
        if (prefer_dark) variant = "dark";
      }
      if (variant) {
        gdk_x11_window_set_theme_variant(gdk, const_cast<char*>(variant));
      } else {
        gdk_property_delete(gdk, gdk_atom_intern_static_string("_GTK_THEME_VARIANT"));
      }
      return {};
    }
#endif
    // GTK 3 has no theme of a single window elsewhere: say so rather than pretend.
    return make_error("this display cannot give one window a theme of its own");
  });
}

Result<void> Window::show() {
  return op([](WindowState& s) -> Result<void> {
    gtk_widget_show(s.window);
    send_to_display(s.window);
    return {};
  });
}

Result<void> Window::hide() {
  return op([](WindowState& s) -> Result<void> {
    gtk_widget_hide(s.window);
    return {};
  });
}

Result<void> Window::minimize() {
  return op([](WindowState& s) -> Result<void> {
    gtk_window_iconify(GTK_WINDOW(s.window));
    return {};
  });
}

Result<void> Window::unminimize() {
  return op([](WindowState& s) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(s.window));
    return {};
  });
}

Result<void> Window::maximize() {
  return op([](WindowState& s) -> Result<void> {
    gtk_window_maximize(GTK_WINDOW(s.window));
    return {};
  });
}

Result<void> Window::unmaximize() {
  return op([](WindowState& s) -> Result<void> {
    gtk_window_unmaximize(GTK_WINDOW(s.window));
    return {};
  });
}

Result<void> Window::set_fullscreen(bool on) {
  return op([on](WindowState& s) -> Result<void> {
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(s.window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(s.window));
    }
    return {};
  });
}

Result<void> Window::set_zoom(double factor) {
  return op([factor](WindowState& s) -> Result<void> {
    webkit_web_view_set_zoom_level(s.webview, factor);
    return {};
  });
}

Result<void> Window::focus() {
  return op([](WindowState& s) -> Result<void> {
    gtk_window_present(GTK_WINDOW(s.window));
    return {};
  });
}

Result<void> Window::close() {
  return op([](WindowState& s) -> Result<void> {
    // Goes through the close request like a click on the title bar's button.
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(s.window)));
    ev->any.send_event = TRUE;
    gboolean handled = FALSE;
    g_signal_emit_by_name(s.window, "delete-event", ev, &handled);
    gdk_event_free(ev);
    if (!handled && s.window) gtk_widget_destroy(s.window);
    return {};
  });
}

Result<void> Window::destroy() {
  return op([](WindowState& s) -> Result<void> {
    gtk_widget_destroy(s.window);
    return {};
  });
}

Result<void> Window::eval(std::string script) {
  return op([script = std::move(script)](WindowState& s) -> Result<void> {
    run_script(s.webview, script);
    return {};
  });
}

Result<void> Window::eval_when_loaded(std::string script) {
  return op([script = std::move(script)](WindowState& s) -> Result<void> {
    if (!webkit_web_view_is_loading(s.webview)) {
      run_script(s.webview, script);
      return {};
    }
    // Asked to load but not started yet: the script waits for the load to come.
    std::uint64_t load = s.load_active ? s.load_serial : s.load_serial + 1;
    s.pending_scripts.push_back({load, script});
    return {};
  });
}

Result<void> Window::reload() {
  return op([](WindowState& s) -> Result<void> {
    if (s.page_lost && !s.last_page_uri.empty()) {
      s.recovered_at = 0;  // asked for by the user: a fresh start
      load_for_the_app(s, s.last_page_uri);
    } else {
      run_script(s.webview, "location.reload()");
    }
    return {};
  });
}

Result<bool> Window::is_focused() const {
  return st_->app->ask([st = st_]() -> Result<bool> {
    if (!st->window) return make_error(kGone);
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(st->window)));
  });
}

Result<bool> Window::is_maximized() const {
  return st_->app->ask([st = st_]() -> Result<bool> {
    if (!st->window) return make_error(kGone);
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(st->window)));
  });
}

Result<bool> Window::is_fullscreen() const {
  return st_->app->ask([st = st_]() -> Result<bool> {
    if (!st->window) return make_error(kGone);
    GdkWindow* gdk = gtk_widget_get_window(st->window);
    if (!gdk) return make_error("the window is not realized");
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}

Result<std::string> Window::url() const {
  return st_->app->ask([st = st_]() -> Result<std::string> {
    if (!st->window) return make_error(kGone);
    const char* uri = webkit_web_view_get_uri(st->webview);
    return std::string(uri ? uri : "");
  });
}

Result<std::string> Window::page_url() const {
  return st_->app->ask([st = st_]() -> Result<std::string> {
    if (!st->window) return make_error(kGone);
    if (!st->committed_uri.empty()) return st->committed_uri;
    const char* uri = webkit_web_view_get_uri(st->webview);
    return std::string(uri ? uri : "");
  });
}

Result<std::pair<int, int>> Window::inner_size() const {
  return st_->app->ask([st = st_]() -> Result<std::pair<int, int>> {
    if (!st->window) return make_error(kGone);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(st->window), &w, &h);
    return std::pair{w, h};
  });
}

Result<Window> WindowBuilder::build(Application& app) {
  return app.ask([&]() { return build_on_main(app); });
}

Result<Window> WindowBuilder::build_on_main(Application& app) {
  if (app.get_window(label_)) {
    return make_error("a window with the label \"" + label_ + "\" already exists");
  }

  auto st = std::make_shared<WindowState>();
  st->id = g_next_window_id.fetch_add(1);
  st->label = label_;
  st->app = &app;
  st->on_navigation = std::move(nav_);
  st->on_new_window = std::move(new_window_);

  st->page = std::make_shared<PageLink>();
  st->page->app = &app;
  st->page->window = st;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (app.context().config.page_api) install_page_bridge(app, *st, ucm);
  for (const auto& s : scripts_) {
    WebKitUserScript* us =
        webkit_user_script_new(s.source.c_str(),
                               s.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                                 : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  auto* webview =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(),
                                   "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(webview);
  // Pages may ask for windows; the new-window hook decides what really opens.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // A page brought back from the back-forward cache would come without a load of
  // its own, holding the invoke key of a load that is over: pages always load anew.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title_.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), size_.first, size_.second);
  if (min_size_) {
    GdkGeometry geo{};
    geo.min_width = min_size_->first;
    geo.min_height = min_size_->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  if (const Menu* menu = app.menu()) {
    // The application menu sits above the page in every window, and its
    // accelerators belong to the window, so they work wherever the focus is.
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(win), accels);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(app, *menu, win, webview, accels), FALSE, FALSE,
                       0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(webview), TRUE, TRUE, 0);
    // The menu bar must not set a least size of its own: the window's minimum
    // stays the one its builder asked for (none by default). A scroller that
    // never shows a bar reports no minimum and gives the page all it has.
    GtkWidget* holder = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(holder), GTK_POLICY_EXTERNAL,
                                   GTK_POLICY_EXTERNAL);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(holder), TRUE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(holder), TRUE);
    gtk_container_add(GTK_CONTAINER(holder), box);
    gtk_container_add(GTK_CONTAINER(win), holder);
    g_object_unref(accels);
  } else {
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(webview));
  }
  st->window = win;
  st->webview = webview;

  st->connect(win, "delete-event", G_CALLBACK(on_delete_event));
  st->connect(win, "destroy", G_CALLBACK(on_destroy));
  st->connect(webview, "decide-policy", G_CALLBACK(on_decide_policy));
  st->connect(webview, "create", G_CALLBACK(on_create));
  st->connect(webview, "load-changed", G_CALLBACK(on_load_changed));
  st->connect(webview, "load-failed", G_CALLBACK(on_load_failed));
  st->connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
  st->connect(webview, "notify::uri", G_CALLBACK(on_uri_changed));
  if (app.context().config.page_api) connect_page_bridge(*st);

  auto registered = app.register_window(st);
  if (!registered) {
    gtk_widget_destroy(win);
    return make_error(registered.error());
  }

  std::string uri =
      address_.own_scheme ? std::string(kOwnOrigin) + "/" + address_.text : address_.text;
  load_for_the_app(*st, uri);
  gtk_widget_show_all(win);
  // Keys go to the page from the start, not to the menu bar beside it.
  gtk_widget_grab_focus(GTK_WIDGET(webview));
  send_to_display(win);
  return registered;
}

}  // namespace zorva::shell
