// The application menu's model: accelerator texts, the submenus with their items,
// and the zoom steps that its zoom items take.
#include "shell/menu.hpp"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "main/app_menu.hpp"
#include "main/zoom.hpp"

namespace zorva {
namespace {

using shell::Accelerator;
using shell::MenuItemKind;

// The GDK modifier masks that the expected accelerators are built from: "CmdOrCtrl", "Ctrl" and
// "control" all map to kCtrl below, and "Alt" maps to GDK_MOD1_MASK.
constexpr unsigned kCtrl = GDK_CONTROL_MASK;
constexpr unsigned kShift = GDK_SHIFT_MASK;
constexpr unsigned kAlt = GDK_MOD1_MASK;

// Each text must parse to exactly this modifier mask and key. The cases expect modifier names in
// any case ("control+shift+a"), spaces around the plus ("Ctrl + Q"), and a trailing "++" read as
// the plus key itself ("Ctrl++").
TEST(Accelerator, ReadsTheTextsOfTheMenu) {
  struct Case {
    const char* text;
    std::optional<Accelerator> want;
  };
  const std::vector<Case> cases = {
      {"CmdOrCtrl+Q", Accelerator{kCtrl, GDK_KEY_q}},
      {"CmdOrCtrl+Shift+N", Accelerator{kCtrl | kShift, GDK_KEY_n}},
      {"CmdOrCtrl+Shift+W", Accelerator{kCtrl | kShift, GDK_KEY_w}},
      {"CmdOrCtrl+Shift+T", Accelerator{kCtrl | kShift, GDK_KEY_t}},
      {"CmdOrCtrl+J", Accelerator{kCtrl, GDK_KEY_j}},
      {"CmdOrCtrl+1", Accelerator{kCtrl, GDK_KEY_1}},
      {"CmdOrCtrl+0", Accelerator{kCtrl, GDK_KEY_0}},
      {"F5", Accelerator{0, GDK_KEY_F5}},
      {"F11", Accelerator{0, GDK_KEY_F11}},
      {"Alt+Left", Accelerator{kAlt, GDK_KEY_Left}},
      {"Alt+Right", Accelerator{kAlt, GDK_KEY_Right}},
      // The keypad's plus, not the main keyboard's plus or equals.
      {"CmdOrCtrl+NumpadAdd", Accelerator{kCtrl, GDK_KEY_KP_Add}},
      // The main keyboard's minus, not the keypad's.
      {"CmdOrCtrl+-", Accelerator{kCtrl, GDK_KEY_minus}},
      {"CmdOrCtrl+Plus", Accelerator{kCtrl, GDK_KEY_plus}},
      {"Ctrl++", Accelerator{kCtrl, GDK_KEY_plus}},
      {"control+shift+a", Accelerator{kCtrl | kShift, GDK_KEY_a}},
      {"Ctrl + Q", Accelerator{kCtrl, GDK_KEY_q}},
      {"Super+F24", Accelerator{GDK_SUPER_MASK, GDK_KEY_F24}},
      {"Numpad7", Accelerator{0, GDK_KEY_KP_7}},
  };
  // The streamed text names the failing case, because several expectations share one loop.
  for (const auto& c : cases) {
    EXPECT_EQ(shell::parse_accelerator(c.text), c.want) << c.text;
  }
}

// Every one of these must give nullopt. They cover a modifier with no key, two keys ("Ctrl+Q+W"),
// a key before its modifier, function numbers outside F1 to F24, an unknown modifier, a non-ASCII
// key, and "Ctrl++Q", where the plus is followed by more text.
TEST(Accelerator, TextsThatNameNoSingleKeyGiveNone) {
  for (const char* text :
       {"", "+", "++", "CmdOrCtrl", "CmdOrCtrl+", "CmdOrCtrl+Shift", "Ctrl+Q+W", "Q+Ctrl",
        "Ctrl+NoSuchKey", "F0", "F25", "F100", "Hyper+Q", "Ctrl+\xc3\xb1", "Ctrl++Q", "Ctrl+ "}) {
    EXPECT_EQ(shell::parse_accelerator(text), std::nullopt) << text;
  }
}

// A bad accelerator text drops only the accelerator; the item is still made with its label. Only
// an empty id makes menu_item give nothing.
TEST(MenuItem, AnAcceleratorThatDoesNotParseLeavesTheItemWithoutOne) {
  auto item = shell::menu_item("x", "X", true, "Ctrl+Nothing");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->accelerator, std::nullopt);
  EXPECT_EQ(item->label, "X");
  auto good = shell::menu_item("y", "Y", true, "Ctrl+Y");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->accelerator, (Accelerator{kCtrl, GDK_KEY_y}));
  EXPECT_FALSE(shell::menu_item("", "no id", true, std::nullopt));
}

// Ids must be unique across the whole menu and not just within one submenu. So two submenus that
// each hold an item "same" make make_menu fail. A submenu with an empty label is refused as well.
TEST(Menu, AnIdNamesOneItem) {
  auto a = shell::menu_item("same", "A", true, std::nullopt);
  auto b = shell::menu_item("same", "B", true, std::nullopt);
  auto one = shell::submenu("One", {*a});
  auto two = shell::submenu("Two", {*b});
  EXPECT_FALSE(shell::make_menu({*one, *two}));
  EXPECT_FALSE(shell::submenu("", {}));
}

// (kind, id, label, accelerator text as it reads in the table).
using Row = std::tuple<MenuItemKind, std::string, std::string, std::optional<std::string>>;

// Turns an accelerator back into its table text so that rows compare as plain tuples. An
// accelerator missing from this list becomes "unknown", so the row mismatches and the failure
// message shows it instead of passing silently.
std::optional<std::string> accel_name(const std::optional<Accelerator>& a) {
  if (!a) return std::nullopt;
  static const std::vector<std::pair<std::string, Accelerator>> names = {
      {"CmdOrCtrl+Q", {kCtrl, GDK_KEY_q}},
      {"CmdOrCtrl+Shift+N", {kCtrl | kShift, GDK_KEY_n}},
      {"CmdOrCtrl+Shift+W", {kCtrl | kShift, GDK_KEY_w}},
      {"F5", {0, GDK_KEY_F5}},
      {"Alt+Left", {kAlt, GDK_KEY_Left}},
      {"Alt+Right", {kAlt, GDK_KEY_Right}},
      {"CmdOrCtrl+NumpadAdd", {kCtrl, GDK_KEY_KP_Add}},
      {"CmdOrCtrl+-", {kCtrl, GDK_KEY_minus}},
      {"CmdOrCtrl+0", {kCtrl, GDK_KEY_0}},
      {"F11", {0, GDK_KEY_F11}},
      {"CmdOrCtrl+Shift+T", {kCtrl | kShift, GDK_KEY_t}},
      {"CmdOrCtrl+J", {kCtrl, GDK_KEY_j}},
      {"CmdOrCtrl+1", {kCtrl, GDK_KEY_1}},
  };
  for (const auto& [name, acc] : names) {
    if (acc == *a) return name;
  }
  return "unknown";
}

// app_menu gets the version text and the outside-terminal item from the caller. The expected rows
// check that this item lands, unchanged, as the last item of the Terminal submenu.
TEST(AppMenu, SubmenusItemsLabelsAndAcceleratorsInOrder) {
  auto outside = shell::menu_item("term-outside", "Abrir en tu terminal", true, std::nullopt);
  auto menu = app_menu("1.2.3-beta.1+7", *outside);
  ASSERT_TRUE(menu) << menu.error();
  // Short names so that the expected rows fit on one line each.
  const auto N = MenuItemKind::Normal;
  const auto S = MenuItemKind::Separator;
  const std::vector<std::pair<std::string, std::vector<Row>>> want = {
      {"ZORVA",
       {{MenuItemKind::About, "", "Acerca de ZORVA", std::nullopt},
        {N, "update", "Buscar actualizaciones…", std::nullopt},
        {S, "", "", std::nullopt},
        {N, "quit", "Salir de ZORVA", "CmdOrCtrl+Q"}}},
      {"Archivo",
       {{N, "new-chat", "Nueva conversación", "CmdOrCtrl+Shift+N"},
        {N, "add-project", "Agregar proyecto…", std::nullopt},
        {S, "", "", std::nullopt},
        {N, "close-window", "Cerrar ventana", "CmdOrCtrl+Shift+W"}}},
      {"Edición",
       {{MenuItemKind::Cut, "", "Cortar", std::nullopt},
        {MenuItemKind::Copy, "", "Copiar", std::nullopt},
        {MenuItemKind::Paste, "", "Pegar", std::nullopt},
        {MenuItemKind::SelectAll, "", "Seleccionar todo", std::nullopt}}},
      {"Visualización",
       {{N, "reload", "Recargar", "F5"},
        {N, "back", "Atrás", "Alt+Left"},
        {N, "forward", "Adelante", "Alt+Right"},
        {S, "", "", std::nullopt},
        {N, "zoom-in", "Acercar", "CmdOrCtrl+NumpadAdd"},
        {N, "zoom-out", "Alejar", "CmdOrCtrl+-"},
        {N, "zoom-reset", "Tamaño real", "CmdOrCtrl+0"},
        {S, "", "", std::nullopt},
        {N, "fullscreen", "Pantalla completa", "F11"}}},
      {"Terminal",
       {{N, "term-new", "Nueva terminal", "CmdOrCtrl+Shift+T"},
        {N, "term-toggle", "Mostrar u ocultar la terminal", "CmdOrCtrl+J"},
        {S, "", "", std::nullopt},
        {N, "term-outside", "Abrir en tu terminal", std::nullopt}}},
      {"Ventana",
       {{N, "minimize", "Minimizar", std::nullopt},
        {N, "maximize", "Maximizar", std::nullopt},
        {S, "", "", std::nullopt},
        {N, "home", "Inicio", "CmdOrCtrl+1"}}},
      {"Ayuda",
       {{N, "manual", "Manual de ZORVA", std::nullopt},
        {N, "site", kMakerSiteLabel, std::nullopt}}},
  };
  // This is an ASSERT and not an EXPECT because the loop indexes menu->submenus by the size of
  // want.
  ASSERT_EQ(menu->submenus.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& sub = menu->submenus[i];
    EXPECT_EQ(sub.label, want[i].first);
    std::vector<Row> got;
    for (const auto& item : sub.items) {
      got.emplace_back(item.kind, item.id, item.label, accel_name(item.accelerator));
      // Every item of the built menu is expected to be enabled; the streamed label names the one
      // that is not.
      EXPECT_TRUE(item.enabled) << item.label;
    }
    EXPECT_EQ(got, want[i].second) << sub.label;
  }
  // The About item is the first item of the first submenu. Its about data must carry the version
  // string passed to app_menu unchanged, including the pre-release and build parts.
  const auto& about = menu->submenus[0].items[0].about;
  EXPECT_EQ(about.name, "ZORVA");
  EXPECT_EQ(about.version, "1.2.3-beta.1+7");
  EXPECT_EQ(about.website, kMakerSite);
  EXPECT_EQ(about.website_label, kMakerSiteLabel);
  EXPECT_FALSE(about.copyright.empty());
}

TEST(AppMenu, TheSiteItemNamesTheBareDomainOfTheSite) {
  EXPECT_EQ(std::string("https://") + kMakerSiteLabel, kMakerSite);
}

// The comparisons are exact. Each step adds 0.1 to the previous result, so the rounding error
// builds up: 1.0 + 0.1 gives 1.1, and 1.1 + 0.1 gives 1.2000000000000002. From the tenth step on,
// the result stays at 2.0, the upper limit.
TEST(Zoom, TenZoomInsFromActualSize) {
  const std::vector<double> want = {1.1,
                                    1.2000000000000002,
                                    1.3000000000000003,
                                    1.4000000000000004,
                                    1.5000000000000004,
                                    1.6000000000000005,
                                    1.7000000000000006,
                                    1.8000000000000007,
                                    1.9000000000000008,
                                    2.0,
                                    2.0,
                                    2.0};
  double f = kZoomNeutral;
  for (size_t i = 0; i < want.size(); ++i) {
    f = next_zoom(f, true, 0.1);
    EXPECT_EQ(f, want[i]) << "step " << i + 1;  // exact: the sums as computed
  }
}

// Zooming out stops at 0.5: from 0.5000000000000001 one more step of -0.1 gives 0.5, and further
// steps stay there.
TEST(Zoom, ZoomOutsFromActualSize) {
  const std::vector<double> want = {
      0.9, 0.8, 0.7000000000000001, 0.6000000000000001, 0.5000000000000001, 0.5, 0.5};
  double f = kZoomNeutral;
  for (size_t i = 0; i < want.size(); ++i) {
    f = next_zoom(f, true, -0.1);
    EXPECT_EQ(f, want[i]) << "step " << i + 1;
  }
}

// With false as the second argument, the result is 1.0 for every starting factor and every step,
// including a zero step.
TEST(Zoom, ActualSizeIsOneWhateverTheStep) {
  for (double from : {0.5, 1.0, 1.3000000000000003, 2.0}) {
    for (double step : {0.0, 0.1, -0.1, 5.0}) EXPECT_EQ(next_zoom(from, false, step), 1.0);
  }
}

// Labels are tracked separately, and a label that was never set reads as 1.0. The inner braces end
// the first handle from lock() before lock() is called again below.
TEST(ZoomTable, EachLabelKeepsItsOwnFactor) {
  ZoomTable table;
  {
    auto t = table.lock();
    EXPECT_EQ(t.factor("main"), 1.0);
    t.set("main", next_zoom(t.factor("main"), true, 0.1));
    t.set("main", next_zoom(t.factor("main"), true, 0.1));
    t.set("zorva-1", next_zoom(t.factor("zorva-1"), true, -0.1));
  }
  auto t = table.lock();
  EXPECT_EQ(t.factor("main"), 1.2000000000000002);
  EXPECT_EQ(t.factor("zorva-1"), 0.9);
  EXPECT_EQ(t.factor("never"), 1.0);
  // One pair per label; the newest at the end.
  t.set("main", 1.0);
  ASSERT_EQ(t.entries().size(), 2u);
  EXPECT_EQ(t.entries()[0], (std::pair<std::string, double>{"zorva-1", 0.9}));
  EXPECT_EQ(t.entries()[1], (std::pair<std::string, double>{"main", 1.0}));
}

// zoom_of reads the table shared across the process. A label that no window has registered reads
// as actual size, 1.0.
TEST(ZoomTable, ProcessWideTableAnswersOneForUnknownLabels) {
  EXPECT_EQ(zoom_of("no-window-has-this-label"), 1.0);
}

}  // namespace
}  // namespace zorva
