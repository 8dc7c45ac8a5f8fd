// The tray step of set-up: the icon with its small menu when an indicator library
// is installed, and whether a tray host runs, which decides whether closing "main"
// hides it (the tray can bring it back) or minimizes it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "shell/tray_icon.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace zorva {
namespace shell {
class Application;
}

// Tried in this order; the first that loads makes the tray.
inline constexpr const char* kIndicatorLibraries[] = {"libayatana-appindicator3.so.1",
                                                      "libappindicator3.so.1"};

inline constexpr std::string_view kNoTrayLibraryNotice =
    "ZORVA app: sin la biblioteca de la bandeja (libayatana-appindicator3): ZORVA no pone su "
    "ícono junto al reloj.";

// A tray that cannot be made (no folder takes its image, the indicator refuses) is
// left out; the line says why.
inline constexpr std::string_view kTrayFailedNotice =
    "ZORVA app: no se pudo poner el ícono junto al reloj: ";
std::string tray_failure_notice(std::string_view why);

inline constexpr const char* kTrayId = "zorva";
inline constexpr const char* kTrayTooltip = "ZORVA";
inline constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";
inline constexpr int kTrayHostCheckTimeoutMs = 2000;

// "open", "update", a separator, "quit".
std::vector<shell::TrayMenuEntry> tray_menu();

// The application's mark as PNG bytes, 64 x 64 RGBA.
std::span<const unsigned char> tray_icon_png();

// Whether a tray host owns its bus name: a NameHasOwner call on the bus, given at
// most timeout_ms. An error, a time-out or an answer that is not a boolean all
// count as no host.
bool tray_host_present(GDBusConnection* bus, int timeout_ms = kTrayHostCheckTimeoutMs);

// What the tray step can have done before the main loop runs: the indicator
// library found and loaded, and the icon decoded and written for it.
struct TrayPreparation {
  std::optional<std::string> library;               // none: no indicator library
  std::optional<Result<shell::TrayIconFile>> icon;  // only with a library
};
TrayPreparation prepare_tray(std::span<const char* const> libraries = kIndicatorLibraries);

// Starts prepare_tray on a thread of its own, so that the loading and the file
// work happen beside the rest of start-up instead of on the main thread's path;
// the tray step then only takes its result. Called at most once, before set-up,
// from the main thread. Without it the tray step prepares in place.
void prepare_tray_early();

// The tray step. Without an indicator library it prints the notice and makes
// nothing; a tray that cannot be made is left out with its own notice, and
// start-up goes on. Clicks on the menu's items reach on_click with the item's
// id. Main thread.
Result<void> tray_step(shell::Application& app, shell::TrayClickHandler on_click);

}  // namespace zorva
