// The application menu of the window shell: a model made once while the
// application is built (items with ids, labels and accelerators, separators,
// the shell's own About and edit items, submenus), shown as a menu bar in every
// window the shell builds. Choosing an item, by mouse or by its accelerator in
// any window, hands its id to the application's one menu-event handler, on the
// main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _WebKitWebView WebKitWebView;

namespace zorva::shell {

class Application;

// What the About item shows. The icon is the application's default window icon.
struct AboutData {
  std::string name;
  std::string version;
  std::string copyright;
  std::string website;
  std::string website_label;
};

// The shell's own items act by themselves and never reach the menu-event handler.
enum class MenuItemKind { Normal, Separator, About, Cut, Copy, Paste, SelectAll };

// A key and modifiers in GDK's terms (a GdkModifierType mask and a keyval).
struct Accelerator {
  unsigned modifiers = 0;
  unsigned key = 0;
  bool operator==(const Accelerator&) const = default;
};

// Reads an accelerator text: modifiers and one key joined by "+", such as
// "CmdOrCtrl+Shift+N", "Alt+Left", "F5", "CmdOrCtrl+NumpadAdd" or "CmdOrCtrl+-".
// "CmdOrCtrl", "CommandOrControl", "Ctrl" and "Control" are the Control key;
// "Shift", "Alt" (or "Option") and "Super" (or "Meta") the others. Case does not
// matter for names. Nothing when the text does not name exactly one key.
std::optional<Accelerator> parse_accelerator(std::string_view text);

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Normal;
  std::string id;  // empty for separators and the shell's own items
  std::string label;
  bool enabled = true;
  // Left out when the text given did not parse.
  std::optional<Accelerator> accelerator;
  AboutData about;  // only for the About item
};

struct Submenu {
  std::string label;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// Creation of menu elements. Each checks what it is given and answers the new
// element or the reason it cannot be made.
Result<MenuItem> menu_item(std::string id, std::string label, bool enabled,
                           std::optional<std::string_view> accelerator);
MenuItem menu_separator();
MenuItem about_item(std::string label, AboutData about);
MenuItem cut_item(std::string label);
MenuItem copy_item(std::string label);
MenuItem paste_item(std::string label);
MenuItem select_all_item(std::string label);
Result<Submenu> submenu(std::string label, std::vector<MenuItem> items);
Result<Menu> make_menu(std::vector<Submenu> submenus);

// The application's hook that makes its menu, called once while it is built,
// and its handler of chosen items (the item's id).
using MenuHook = std::function<Result<Menu>(Application&)>;
using MenuEventHandler = std::function<void(Application&, const std::string& id)>;

// Main thread: a menu bar for one window, with the menu's accelerators added to
// that window's group. Edit items act on the given web view; the About item
// opens over the given window. F10 goes to the page first and opens the menu
// bar only when the page leaves it (a focused terminal emulator takes it).
GtkWidget* build_menu_bar(Application& app, const Menu& menu, GtkWidget* window,
                          WebKitWebView* webview, GtkAccelGroup* accel_group);

}  // namespace zorva::shell
