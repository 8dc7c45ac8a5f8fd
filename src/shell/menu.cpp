#include "shell/menu.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>

#include "shell/application.hpp"

namespace zorva::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<unsigned> modifier_of(const std::string& name) {
  if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control")
    return GDK_CONTROL_MASK;
  if (name == "shift") return GDK_SHIFT_MASK;
  if (name == "alt" || name == "option") return GDK_MOD1_MASK;
  if (name == "super" || name == "meta" || name == "cmd" || name == "command")
    return GDK_SUPER_MASK;
  return std::nullopt;
}

struct NamedKey {
  const char* name;
  unsigned key;
};

// Key names as accelerator texts write them, lower-cased.
constexpr NamedKey kNamedKeys[] = {
    {"left", GDK_KEY_Left},
    {"right", GDK_KEY_Right},
    {"up", GDK_KEY_Up},
    {"down", GDK_KEY_Down},
    {"arrowleft", GDK_KEY_Left},
    {"arrowright", GDK_KEY_Right},
    {"arrowup", GDK_KEY_Up},
    {"arrowdown", GDK_KEY_Down},
    {"home", GDK_KEY_Home},
    {"end", GDK_KEY_End},
    {"pageup", GDK_KEY_Page_Up},
    {"pagedown", GDK_KEY_Page_Down},
    {"insert", GDK_KEY_Insert},
    {"delete", GDK_KEY_Delete},
    {"backspace", GDK_KEY_BackSpace},
    {"tab", GDK_KEY_Tab},
    {"space", GDK_KEY_space},
    {"enter", GDK_KEY_Return},
    {"return", GDK_KEY_Return},
    {"escape", GDK_KEY_Escape},
    {"esc", GDK_KEY_Escape},
    {"plus", GDK_KEY_plus},
    {"minus", GDK_KEY_minus},
    {"numpadadd", GDK_KEY_KP_Add},
    {"numpadsubtract", GDK_KEY_KP_Subtract},
    {"numpadmultiply", GDK_KEY_KP_Multiply},
    {"numpaddivide", GDK_KEY_KP_Divide},
    {"numpaddecimal", GDK_KEY_KP_Decimal},
    {"numpadenter", GDK_KEY_KP_Enter},
};

std::optional<unsigned> key_of(std::string_view text) {
  const std::string name = lower(text);
  for (const auto& k : kNamedKeys) {
    if (name == k.name) return k.key;
  }
  // F1 to F24.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<unsigned>(n - 1);
    return std::nullopt;
  }
  // Numpad0 to Numpad9.
  if (name.size() == 7 && name.starts_with("numpad") && name[6] >= '0' && name[6] <= '9')
    return GDK_KEY_KP_0 + static_cast<unsigned>(name[6] - '0');
  // One printable ASCII character: letters are matched in lower case, as GTK does
  // (Shift is a modifier of its own).
  if (text.size() == 1) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c > 0x20 && c < 0x7f) return gdk_keyval_to_lower(gdk_unicode_to_keyval(c));
  }
  return std::nullopt;
}

// What an item needs when it is chosen. Owned by the item's signal connection.
struct ItemAction {
  Application* app;
  MenuItemKind kind;
  std::string id;
  AboutData about;
  GtkWidget* window;
  WebKitWebView* webview;
};

void free_action(gpointer data, GClosure*) {
  delete static_cast<ItemAction*>(data);
}

void show_about(const ItemAction& a) {
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, a.about.name.c_str());
  gtk_about_dialog_set_version(about, a.about.version.c_str());
  if (!a.about.copyright.empty()) gtk_about_dialog_set_copyright(about, a.about.copyright.c_str());
  if (!a.about.website.empty()) gtk_about_dialog_set_website(about, a.about.website.c_str());
  if (!a.about.website_label.empty())
    gtk_about_dialog_set_website_label(about, a.about.website_label.c_str());
  if (GList* icons = gtk_window_get_default_icon_list()) {
    gtk_about_dialog_set_logo(about, GDK_PIXBUF(icons->data));
    g_list_free(icons);
  } else {
    gtk_about_dialog_set_logo_icon_name(about, nullptr);
  }
  gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(a.window));
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto& a = *static_cast<ItemAction*>(data);
  try {
    switch (a.kind) {
      case MenuItemKind::Normal:
        a.app->menu_event(a.id);
        break;
      case MenuItemKind::About:
        show_about(a);
        break;
      case MenuItemKind::Cut:
        webkit_web_view_execute_editing_command(a.webview, WEBKIT_EDITING_COMMAND_CUT);
        break;
      case MenuItemKind::Copy:
        webkit_web_view_execute_editing_command(a.webview, WEBKIT_EDITING_COMMAND_COPY);
        break;
      case MenuItemKind::Paste:
        webkit_web_view_execute_editing_command(a.webview, WEBKIT_EDITING_COMMAND_PASTE);
        break;
      case MenuItemKind::SelectAll:
        webkit_web_view_execute_editing_command(a.webview, WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
      case MenuItemKind::Separator:
        break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ZORVA app: a menu item failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ZORVA app: a menu item failed\n");
  }
}

// The standard keys of the edit items. They are shown in the menu but left to
// the web view, which knows them already and acts on the focused element; a
// terminal page keeps Control+C and Control+A for its shell that way.
std::optional<Accelerator> edit_accelerator(MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::Cut:
      return Accelerator{GDK_CONTROL_MASK, GDK_KEY_x};
    case MenuItemKind::Copy:
      return Accelerator{GDK_CONTROL_MASK, GDK_KEY_c};
    case MenuItemKind::Paste:
      return Accelerator{GDK_CONTROL_MASK, GDK_KEY_v};
    case MenuItemKind::SelectAll:
      return Accelerator{GDK_CONTROL_MASK, GDK_KEY_a};
    default:
      return std::nullopt;
  }
}

GtkWidget* build_item(Application& app, const MenuItem& item, GtkWidget* window,
                      WebKitWebView* webview, GtkAccelGroup* accel_group) {
  if (item.kind == MenuItemKind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  auto* action = new ItemAction{&app, item.kind, item.id, item.about, window, webview};
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), action, free_action,
                        GConnectFlags(0));
  if (item.accelerator) {
    gtk_widget_add_accelerator(widget, "activate", accel_group, item.accelerator->key,
                               GdkModifierType(item.accelerator->modifiers), GTK_ACCEL_VISIBLE);
  } else if (auto shown = edit_accelerator(item.kind)) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
    if (GTK_IS_ACCEL_LABEL(label))
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), shown->key,
                                GdkModifierType(shown->modifiers));
  }
  return widget;
}

// F10 and the menu bar. GTK's own F10 (the screen's "gtk-menu-bar-accel") opens
// the menu bar before the page hears of the key, which would take it from a
// terminal (htop and mc quit with it). So that setting is emptied, and F10 takes
// the road of every other key: to the focused web view, which hands it to its
// page. The terminal emulator (xterm.js), when it has the focus, takes the keys it
// turns into input; WebKit gives every key that the page left alone back to GTK,
// which offers it to the window again. Only an F10 that nothing in the window took
// (the page left it, or no page had the focus) opens the menu bar, as GTK would.
// Asking the page is sounder than guessing from the native side where its focus
// is: it holds for a terminal window, for a project page's terminal panel, and
// for any page that keeps the key for itself.
gboolean on_key_left_over(GtkWidget*, GdkEventKey* event, gpointer bar) {
  if (event->keyval != GDK_KEY_F10 ||
      (event->state & gtk_accelerator_get_default_mod_mask()) != 0 ||
      !gtk_widget_is_visible(GTK_WIDGET(bar)))
    return FALSE;
  gtk_menu_shell_select_first(GTK_MENU_SHELL(bar), FALSE);
  return TRUE;
}

MenuItem own_item(MenuItemKind kind, std::string label) {
  MenuItem item;
  item.kind = kind;
  item.label = std::move(label);
  return item;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  // A last part of "+" ("Ctrl++") is the plus key itself.
  bool plus_key = text.size() >= 2 && text.ends_with("++");
  std::string_view rest = plus_key ? text.substr(0, text.size() - 2) : text;
  if (plus_key && rest.empty()) return std::nullopt;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t at = rest.find('+', start);
    if (at == std::string_view::npos) at = rest.size();
    parts.push_back(rest.substr(start, at - start));
    start = at + 1;
  }
  Accelerator acc;
  std::optional<unsigned> key;
  if (plus_key) key = GDK_KEY_plus;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // Spaces around the parts are allowed ("Ctrl + Q").
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) return std::nullopt;
    if (auto mod = modifier_of(lower(part))) {
      acc.modifiers |= *mod;
      continue;
    }
    // Exactly one key, and it comes last.
    if (key || (!plus_key && i + 1 != parts.size())) return std::nullopt;
    key = key_of(part);
    if (!key) return std::nullopt;
  }
  if (!key) return std::nullopt;
  acc.key = *key;
  return acc;
}

Result<MenuItem> menu_item(std::string id, std::string label, bool enabled,
                           std::optional<std::string_view> accelerator) {
  if (id.empty()) return make_error("a menu item needs an id");
  MenuItem item;
  item.id = std::move(id);
  item.label = std::move(label);
  item.enabled = enabled;
  // An accelerator that does not parse leaves the item without one.
  if (accelerator) item.accelerator = parse_accelerator(*accelerator);
  return item;
}

MenuItem menu_separator() {
  MenuItem item;
  item.kind = MenuItemKind::Separator;
  return item;
}

MenuItem about_item(std::string label, AboutData about) {
  MenuItem item = own_item(MenuItemKind::About, std::move(label));
  item.about = std::move(about);
  return item;
}

MenuItem cut_item(std::string label) {
  return own_item(MenuItemKind::Cut, std::move(label));
}
MenuItem copy_item(std::string label) {
  return own_item(MenuItemKind::Copy, std::move(label));
}
MenuItem paste_item(std::string label) {
  return own_item(MenuItemKind::Paste, std::move(label));
}
MenuItem select_all_item(std::string label) {
  return own_item(MenuItemKind::SelectAll, std::move(label));
}

Result<Submenu> submenu(std::string label, std::vector<MenuItem> items) {
  if (label.empty()) return make_error("a submenu needs a label");
  return Submenu{std::move(label), std::move(items)};
}

Result<Menu> make_menu(std::vector<Submenu> submenus) {
  // Ids are what the handler tells items apart by: each names one item.
  std::vector<std::string_view> ids;
  for (const auto& sub : submenus) {
    for (const auto& item : sub.items) {
      if (item.id.empty()) continue;
      if (std::find(ids.begin(), ids.end(), item.id) != ids.end())
        return make_error("the menu id \"" + item.id + "\" is used twice");
      ids.push_back(item.id);
    }
  }
  return Menu{std::move(submenus)};
}

GtkWidget* build_menu_bar(Application& app, const Menu& menu, GtkWidget* window,
                          WebKitWebView* webview, GtkAccelGroup* accel_group) {
  GtkWidget* bar = gtk_menu_bar_new();
  // GTK's F10 would open the menu bar before the page sees the key; each window
  // asks its page first instead (on_key_left_over). The setting is the screen's,
  // and every window on it is one of ours.
  if (GtkSettings* settings = gtk_widget_get_settings(window)) {
    g_object_set(settings, "gtk-menu-bar-accel", "", nullptr);
  }
  // After the window's own handling: only a key that nobody took.
  g_signal_connect_after(window, "key-press-event", G_CALLBACK(on_key_left_over), bar);
  for (const auto& sub : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
    GtkWidget* list = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(list), accel_group);
    for (const auto& item : sub.items) {
      gtk_menu_shell_append(GTK_MENU_SHELL(list),
                            build_item(app, item, window, webview, accel_group));
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace zorva::shell
