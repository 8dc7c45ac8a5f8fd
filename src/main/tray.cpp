#include "main/tray.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <future>
#include <system_error>

#include "main/stdout_lines.hpp"
#include "platform/session_bus.hpp"
#include "terminal/terminal_windows.hpp"

namespace zorva::generated {
extern const unsigned char kTrayIconPng[];
extern const std::size_t kTrayIconPngSize;
}  // namespace zorva::generated

namespace zorva {

namespace {

// The process's shared session bus for the host check (one reference of our own);
// nothing when there is none.
GDBusConnection* tray_session_bus() {
  auto shared = platform::session_bus();
  GDBusConnection* bus = shared.get();
  if (bus) g_object_ref(bus);
  return bus;
}

}  // namespace

std::vector<shell::TrayMenuEntry> tray_menu() {
  return {
      {"open", "Abrir ZORVA", false},
      {"update", "Buscar actualizaciones…", false},
      {"", "", true},
      {"quit", "Salir de ZORVA", false},
  };
}

std::string tray_failure_notice(std::string_view why) {
  return std::string(kTrayFailedNotice) + std::string(why);
}

std::span<const unsigned char> tray_icon_png() {
  return {generated::kTrayIconPng, generated::kTrayIconPngSize};
}

bool tray_host_present(GDBusConnection* bus, int timeout_ms) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kTrayHostName), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
      &err);
  if (!reply) {
    if (err) g_error_free(err);
    return false;
  }
  bool present = false;
  if (g_variant_n_children(reply) > 0) {
    GVariant* first = g_variant_get_child_value(reply, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_BOOLEAN)) present = g_variant_get_boolean(first);
    g_variant_unref(first);
  }
  g_variant_unref(reply);
  return present;
}

TrayPreparation prepare_tray(std::span<const char* const> libraries) {
  TrayPreparation prepared;
  prepared.library = shell::load_first_library(libraries);
  if (prepared.library) prepared.icon = shell::write_tray_icon(tray_icon_png(), kTrayId);
  return prepared;
}

namespace {

// The preparation started early, taken by the tray step; both on the main thread.
std::optional<std::future<TrayPreparation>>& early_preparation() {
  static std::optional<std::future<TrayPreparation>> early;
  return early;
}

}  // namespace

void prepare_tray_early() {
  try {
    early_preparation() = std::async(std::launch::async, [] { return prepare_tray(); });
  } catch (const std::system_error&) {
    // No thread to spare: the tray step prepares in place.
  }
}

Result<void> tray_step(shell::Application& app, shell::TrayClickHandler on_click) {
  auto& early = early_preparation();
  TrayPreparation prepared = early ? early->get() : prepare_tray();
  early.reset();
  if (!prepared.library) {
    write_stdout_line(kNoTrayLibraryNotice);
    return {};
  }
  if (!prepared.icon || !*prepared.icon) {
    write_stdout_line(tray_failure_notice(prepared.icon ? prepared.icon->error() : "no icon"));
    return {};
  }

  auto built = shell::TrayIconBuilder(*prepared.library, kTrayId)
                   .icon_file(std::move(prepared.icon->value()))
                   .tooltip(kTrayTooltip)
                   .menu(tray_menu())
                   .on_click(std::move(on_click))
                   .build(app);
  if (!built) {
    // Without a tray the application is whole all the same: the main window is
    // minimized instead of hidden when it is closed. Say why there is none.
    write_stdout_line(tray_failure_notice(built.error()));
    return {};
  }

  // No window exists yet, so blocking the main thread here holds up nobody.
  GDBusConnection* bus = tray_session_bus();
  bool visible = bus && tray_host_present(bus);
  if (bus) g_object_unref(bus);
  tray_visible.store(visible);
  return {};
}

}  // namespace zorva
