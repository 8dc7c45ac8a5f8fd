/*
 * Builds the application's menu bar from tables of rows and turns each chosen item id into an
 * action on the active window or on the application. build_app_menu looks up the outside
 * terminal's name once, wraps it in an item and passes it with the package version to app_menu.
 * app_menu assembles seven submenus and gives up at the first item or submenu that fails to build.
 * handle_menu_event first moves itself to the main thread, then dispatches by id. Most actions go
 * through active_window, and several run a script in the page instead of acting on the window
 * directly.
 */
#include "main/app_menu.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "main/app_main.hpp"
#include "main/app_window.hpp"
#include "main/update_flow.hpp"
#include "main/zoom.hpp"
#include "platform/task_runtime.hpp"
#include "shell/application.hpp"
#include "shell/opener.hpp"
#include "terminal/outside_terminal.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/terminal_windows.hpp"

namespace zorva {

namespace {

// Run in the active page, this opens /manual in a new tab. The lang query is the first two letters
// of the document's lang attribute, or es when the attribute is empty.
constexpr const char* kManualScript =
    "window.open('/manual?lang=' + ((document.documentElement.lang || 'es').slice(0, 2)), "
    "'_blank')";

// One row of a submenu: an item with an optional accelerator, or a separator.
struct Row {
  // submenu_of checks only this field, so a row with a null id is a separator whatever its label
  // and accelerator hold.
  const char* id;  // null for a separator
  const char* label;
  const char* accelerator;
};

constexpr Row kSeparator{nullptr, nullptr, nullptr};

// Rows become items in table order, and the tail items are appended after them. The first item the
// shell fails to make returns its error, and no submenu is built. Every row item is created
// enabled.
Result<shell::Submenu> submenu_of(const char* label, std::initializer_list<Row> rows,
                                  std::vector<shell::MenuItem> tail = {}) {
  std::vector<shell::MenuItem> items;
  for (const Row& row : rows) {
    if (!row.id) {
      items.push_back(shell::menu_separator());
      continue;
    }
    // A null accelerator becomes an empty optional rather than an empty string, so the item gets
    // no shortcut.
    std::optional<std::string_view> accelerator;
    if (row.accelerator) accelerator = row.accelerator;
    auto item = shell::menu_item(row.id, row.label, true, accelerator);
    if (!item) return make_error(item.error());
    items.push_back(std::move(item).value());
  }
  // The tail carries items built elsewhere, such as the outside-terminal item, so that they sit
  // after the table's rows.
  for (auto& item : tail) items.push_back(std::move(item));
  return shell::submenu(label, std::move(items));
}

// Only main and the zorva-<n> windows made by on_new_window count as page windows. A label such as
// chat-<port>-<chat> does not, so go_home shows the main window for it instead.
bool is_page_window(const std::string& label) {
  return label == "main" || label.starts_with("zorva-");
}

// "/salas" on the companion server's address, without its query.
std::optional<platform::Url> home_target(shell::Application& app) {
  // With no server address there is no home target, and go_home only shows the main window.
  auto server = server_address(app);
  if (!server) return std::nullopt;
  // The query is dropped and the path replaced, so an address on the server with any path and
  // query becomes the same host and port at /salas.
  server->set_query(std::nullopt);
  server->set_path("/salas");
  return server;
}

// The focused page window, or main when nothing is focused, is sent to the home target. It is
// loaded only when not already there, then shown and focused.
void go_home(shell::Application& app) {
  auto w = active_window(app);
  // A focused window that is not a page window is dropped, so the main window is shown rather than
  // that window being navigated away.
  if (w && !is_page_window(w->label())) w.reset();
  auto target = home_target(app);
  if (!w || !target) {
    show_main_window(app);
    return;
  }
  bool at_home = false;
  if (auto now = w->url()) {
    if (auto current = platform::Url::parse(*now)) {
      // Only port and path are compared, so /salas with any query on the same port counts as home
      // and is not reloaded.
      at_home = current->port() == target->port() && current->path() == target->path();
    }
  }
  // The results of load, show and focus are discarded, so a failure leaves the window as it was.
  if (!at_home) (void)w->load(*target);
  (void)w->show();
  (void)w->focus();
}

// "term-new", "term-toggle" and "term-outside": "main" works in the home folder,
// a terminal window in its session's folder, any other page through its panel.
void terminal_action(shell::Application& app, std::string_view what) {
  // With no focused window and no main window, nothing happens.
  auto w = active_window(app);
  if (!w) return;
  std::optional<std::string> folder;
  if (w->label() == "main") {
    folder = home_or_root();
  } else {
    // A label that is not a terminal window yields no folder, which hands the action to the page's
    // panel below.
    folder = terminal_window_root(w->label());
    // Toggle has no effect in a terminal window, while new and outside open a terminal in that
    // window's folder.
    if (folder && what == "toggle") return;
  }
  // This branch covers main and terminal windows. Outside opens the desktop's terminal in the
  // folder; new and toggle both open a solo terminal.
  if (folder) {
    if (what == "outside") {
      (void)open_outside_terminal(*folder);
    } else {
      (void)open_solo_terminal(app, *folder);
    }
    return;
  }
  // Each action maps to a panel method: term-new calls create(), term-toggle calls toggle(),
  // term-outside calls outside(). The optional chaining makes the call do nothing in a page
  // without __zorvaTerminal.
  const char* method = what == "new" ? "create" : what == "toggle" ? "toggle" : "outside";
  (void)w->eval(std::string("window.__zorvaTerminal?.") + method + "()");
}

// The result of eval is discarded, and with no active window the script is dropped.
void eval_in_active(shell::Application& app, std::string script) {
  if (auto w = active_window(app)) (void)w->eval(std::move(script));
}

}  // namespace

// The application argument is unused. The item is always enabled and has no accelerator.
Result<shell::MenuItem> term_outside_menu_item(shell::Application&, const std::string& label) {
  return shell::menu_item("term-outside", label, true, std::nullopt);
}

Result<shell::Menu> build_app_menu(shell::Application& app) {
  // The outside terminal is looked for once: the label stays as it is while
  // the application runs.
  auto outside = term_outside_menu_item(app, "Abrir en " + outside_terminal_name().first);
  // A failed outside item fails the whole menu.
  if (!outside) return make_error(outside.error());
  // The version text comes from the application's package data and appears in the About box.
  return app_menu(app.context().package.version.to_string(), std::move(outside).value());
}

Result<shell::Menu> app_menu(const std::string& version, shell::MenuItem outside) {
  shell::AboutData about{"ZORVA", version, kMakerCopyright, kMakerSite, kMakerSiteLabel};

  auto zorva = submenu_of("ZORVA", {
                                       {"update", "Buscar actualizaciones…", nullptr},
                                       kSeparator,
                                       {"quit", "Salir de ZORVA", "CmdOrCtrl+Q"},
                                   });
  if (!zorva) return make_error(zorva.error());
  // The About item is not a row, so it is inserted at the front after the table is built, above
  // the update item.
  zorva->items.insert(zorva->items.begin(), shell::about_item("Acerca de ZORVA", about));

  auto file = submenu_of("Archivo", {
                                        {"new-chat", "Nueva conversación", "CmdOrCtrl+Shift+N"},
                                        {"add-project", "Agregar proyecto…", nullptr},
                                        kSeparator,
                                        {"close-window", "Cerrar ventana", "CmdOrCtrl+Shift+W"},
                                    });
  if (!file) return make_error(file.error());

  // The edit entries are the shell's predefined clipboard items, built directly rather than from
  // rows.
  auto edit = shell::submenu(
      "Edición", {shell::cut_item("Cortar"), shell::copy_item("Copiar"), shell::paste_item("Pegar"),
                  shell::select_all_item("Seleccionar todo")});
  if (!edit) return make_error(edit.error());

  auto view = submenu_of("Visualización", {
                                              {"reload", "Recargar", "F5"},
                                              {"back", "Atrás", "Alt+Left"},
                                              {"forward", "Adelante", "Alt+Right"},
                                              kSeparator,
                                              {"zoom-in", "Acercar", "CmdOrCtrl+NumpadAdd"},
                                              {"zoom-out", "Alejar", "CmdOrCtrl+-"},
                                              {"zoom-reset", "Tamaño real", "CmdOrCtrl+0"},
                                              kSeparator,
                                              {"fullscreen", "Pantalla completa", "F11"},
                                          });
  if (!view) return make_error(view.error());

  auto window = submenu_of("Ventana", {
                                          {"minimize", "Minimizar", nullptr},
                                          {"maximize", "Maximizar", nullptr},
                                          kSeparator,
                                          {"home", "Inicio", "CmdOrCtrl+1"},
                                      });
  if (!window) return make_error(window.error());

  // The outside item goes in as a tail after the separator, because its label is only known at run
  // time.
  std::vector<shell::MenuItem> outside_tail;
  outside_tail.push_back(std::move(outside));
  auto terminal = submenu_of("Terminal",
                             {
                                 {"term-new", "Nueva terminal", "CmdOrCtrl+Shift+T"},
                                 {"term-toggle", "Mostrar u ocultar la terminal", "CmdOrCtrl+J"},
                                 kSeparator,
                             },
                             std::move(outside_tail));
  if (!terminal) return make_error(terminal.error());

  auto help = submenu_of("Ayuda", {
                                      {"manual", "Manual de ZORVA", nullptr},
                                      {"site", kMakerSiteLabel, nullptr},
                                  });
  if (!help) return make_error(help.error());

  std::vector<shell::Submenu> all;
  // This is the menu bar's order, with Terminal before Ventana. Every Result holds a value here,
  // since each error has already returned above.
  for (auto* sub : {&zorva, &file, &edit, &view, &terminal, &window, &help}) {
    all.push_back(std::move(*sub).value());
  }
  return shell::make_menu(std::move(all));
}

void handle_menu_event(shell::Application& app, const std::string& id) {
  // Menu actions touch windows: one that arrives on another thread (a bus
  // thread of the tray, say) runs on the main thread in its turn.
  if (!app.is_main_thread()) {
    // The id is copied into the task, while app is captured by reference, so the application must
    // outlive the posted task.
    app.post([&app, id] { handle_menu_event(app, id); });
    return;
  }
  // Ids arrive from this menu and from the tray; open is not an item of app_menu.
  if (id == "quit") {
    app.exit(0);
  } else if (id == "open") {
    show_main_window(app);
  } else if (id == "update") {
    spawn_update_check(app);
  } else if (id == "site") {
    (void)shell::open_with_default_handler(kMakerSite);
  } else if (id == "new-chat") {
    eval_in_active(app, "document.querySelector('#chats-new')?.click()");
  } else if (id == "add-project") {
    show_main_window(app);
    // The main window is shown first; then its page's sm-add button is clicked, if the page has
    // one.
    if (auto main = app.get_window("main"))
      (void)main->eval("document.getElementById('sm-add')?.click()");
  } else if (id == "close-window") {
    if (auto w = active_window(app)) (void)w->close();
  } else if (id == "reload") {
    // location.reload() in the page; a view whose page died loads its last page.
    if (auto w = active_window(app)) (void)w->reload();
  } else if (id == "back") {
    eval_in_active(app, "history.back()");
  } else if (id == "forward") {
    eval_in_active(app, "history.forward()");
  } else if (id == "zoom-in") {
    change_zoom(app, true, 0.1);
  } else if (id == "zoom-out") {
    change_zoom(app, true, -0.1);
  } else if (id == "zoom-reset") {
    change_zoom(app, false, 0.0);
  } else if (id == "fullscreen") {
    if (auto w = active_window(app)) {
      // If the fullscreen state cannot be read, the window is set to fullscreen rather than left
      // alone.
      auto full = w->is_fullscreen();
      (void)w->set_fullscreen(full ? !*full : true);
    }
  } else if (id == "minimize") {
    if (auto w = active_window(app)) (void)w->minimize();
  } else if (id == "maximize") {
    if (auto w = active_window(app)) {
      // An unreadable maximized state counts as not maximized, so the window is maximized.
      auto maximized = w->is_maximized();
      (void)(maximized && *maximized ? w->unmaximize() : w->maximize());
    }
  } else if (id == "home") {
    go_home(app);
  } else if (id == "term-new") {
    terminal_action(app, "new");
  } else if (id == "term-toggle") {
    terminal_action(app, "toggle");
  } else if (id == "term-outside") {
    terminal_action(app, "outside");
  } else if (id == "manual") {
    eval_in_active(app, kManualScript);
  }
  // Any other id, the shell's own items' included, names no action.
}

}  // namespace zorva
