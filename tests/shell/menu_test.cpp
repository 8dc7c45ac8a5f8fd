// The application menu in a real shell application: every window carries the menu
// bar, the menu-event handler takes ids from any thread (the tray's clicks may come
// from a bus thread) and acts on the main thread, zoom steps reach the table and the
// web view together, the window's own accelerators reach the handler, and ids that
// no action names change nothing.
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "main/app_context.hpp"
#include "main/app_menu.hpp"
#include "main/zoom.hpp"
#include "main_loop.hpp"
#include "shell/application.hpp"
#include "shell_tests.hpp"

namespace {

using namespace std::chrono_literals;
namespace shell = zorva::shell;

using Entries = std::vector<std::pair<std::string, double>>;

Entries zoom_entries() {
  return zorva::zoom_table().lock().entries();
}

// The labels of a window's menu bar, in order; empty without one.
std::vector<std::string> menu_bar_labels(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) {
    std::vector<std::string> out;
    GList* items = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* i = items; i; i = i->next) {
      out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
    }
    g_list_free(items);
    return out;
  }
  if (!GTK_IS_CONTAINER(widget)) return {};
  std::vector<std::string> found;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && found.empty(); c = c->next) {
    found = menu_bar_labels(GTK_WIDGET(c->data));
  }
  g_list_free(children);
  return found;
}

// Runs on the main thread; every wait runs the main loop.
int checks(shell::Application& app) {
  zorva::testing::Checks d("menu_test");
  // Ids may come from any thread (the tray's clicks come from a bus thread): each
  // is chosen from a thread of its own, which posts it to the main thread, and the
  // main loop runs until that thread is done and the loop has nothing pending, so
  // what follows sees its effect.
  auto choose = [&](const std::string& id) {
    std::atomic<bool> sent{false};
    std::thread chooser([&] {
      zorva::handle_menu_event(app, id);
      sent = true;
    });
    zorva::testing::run_until([&] { return sent.load(); }, 5s);
    chooser.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };

  // No window at all: zoom actions change nothing.
  for (const char* id : {"zoom-in", "zoom-out", "zoom-reset", "fullscreen", "home"}) choose(id);
  d.check(zoom_entries().empty(), "without a window the zoom table stays empty");

  std::vector<shell::Window> windows;
  for (const char* label : {"main", "zorva-1"}) {
    auto w = shell::WindowBuilder(label, shell::WindowAddress::app_page("index.html")).build(app);
    d.check(w.ok(), std::string("window ") + label + " opens");
    if (!w) return d.outcome();
    windows.push_back(*w);
  }
  const std::vector<std::string> want = {"ZORVA",    "Archivo", "Edición", "Visualización",
                                         "Terminal", "Ventana", "Ayuda"};
  for (auto& w : windows) {
    auto labels = menu_bar_labels(w.gtk_window());
    d.check(labels == want, "window " + w.label() + " shows the menu bar");
  }

  auto view_zoom = [&](shell::Window& w) { return webkit_web_view_get_zoom_level(w.webview()); };

  // The actions apply to the focused window. With no window manager the X focus
  // follows the pointer, so which window has it depends on where the windows map:
  // give it to "main" and wait until GTK says so.
  d.check(zorva::testing::run_until(
              [&] {
                return gtk_widget_get_mapped(windows[0].gtk_window()) &&
                       gtk_widget_get_mapped(windows[1].gtk_window());
              },
              10s),
          "both windows are mapped");
  gtk_window_present(GTK_WINDOW(windows[0].gtk_window()));
  d.check(zorva::testing::run_until(
              [&] {
                auto focused = windows[0].is_focused();
                return focused && *focused;
              },
              10s),
          "main takes the focus");
  choose("zoom-in");
  choose("zoom-in");
  d.check(zorva::zoom_of("main") == 1.2000000000000002, "two steps in give 1.2000000000000002");
  d.check(view_zoom(windows[0]) == 1.2000000000000002, "the web view has the table's factor");
  d.check(zorva::zoom_of("zorva-1") == 1.0 && view_zoom(windows[1]) == 1.0,
          "zorva-1 keeps its own factor");

  // Ids are whole and exact; the shell's own items and unknown ids do nothing.
  for (const char* id : {"", "Zoom-In", "zoom-in ", "zoom", "open-window", "about", "copy"})
    choose(id);
  d.check(zoom_entries() == Entries{{"main", 1.2000000000000002}},
          "ids that name no action change nothing");

  // The window's accelerator reaches the same handler: Control and the keypad's
  // plus zoom in, Control and the main keyboard's plus do not.
  {
    GObject* win = G_OBJECT(windows[0].gtk_window());
    gtk_accel_groups_activate(win, GDK_KEY_KP_Add, GDK_CONTROL_MASK);
    gtk_accel_groups_activate(win, GDK_KEY_plus, GDK_CONTROL_MASK);
    gtk_accel_groups_activate(win, GDK_KEY_equal, GDK_CONTROL_MASK);
  }
  d.check(zorva::zoom_of("main") == 1.3000000000000003, "Control+keypad plus zooms in once");

  for (int i = 0; i < 10; ++i) choose("zoom-out");
  d.check(zorva::zoom_of("main") == 0.5 && view_zoom(windows[0]) == 0.5, "zoom stops at 0.5");
  choose("zoom-reset");
  d.check(zoom_entries() == Entries{{"main", 1.0}} && view_zoom(windows[0]) == 1.0,
          "actual size stores (main, 1.0)");

  // A window gone keeps its pair; a new window with that label starts at 1.0 in its
  // web view while the table remembers the old factor.
  gtk_accel_groups_activate(G_OBJECT(windows[0].gtk_window()), GDK_KEY_minus, GDK_CONTROL_MASK);
  d.check(zorva::zoom_of("main") == 0.9, "Control+minus zooms out");
  (void)windows[0].destroy();
  d.check(!app.get_window("main"), "main is gone");
  d.check(zorva::zoom_of("main") == 0.9, "the pair stays when its window goes");
  return d.outcome();
}

}  // namespace

int run_menu_test() {
  if (!zorva::testing::has_display("menu_test")) return 1;
  static std::atomic<const char*> step{"start"};
  zorva::testing::start_watchdog("menu_test", 60s, step);

  shell::AppBuilder builder;
  builder.menu(zorva::build_app_menu)
      .on_menu_event(zorva::handle_menu_event)
      .setup([](shell::Application& app) -> zorva::Result<void> {
        // The checks start once the application runs its main loop.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              auto& a = *static_cast<shell::Application*>(data);
              step = "checks";
              a.exit(checks(a));
              return G_SOURCE_REMOVE;
            },
            &app, nullptr);
        return {};
      });
  auto app = builder.build(zorva::build_app_context(zorva::embedded_pages()));
  if (!app) {
    std::fprintf(stderr, "menu_test: %s\n", app.error().c_str());
    return 1;
  }
  zorva::testing::end_process(app.value()->run([](shell::Application&, const shell::RunEvent&) {}));
}
