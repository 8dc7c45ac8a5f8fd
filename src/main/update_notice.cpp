/*
 * Sends a desktop notification over the session bus. send_update_notice moves the title and body
 * into a detached thread, which makes send_now's blocking Notify call, so the caller never waits
 * on the bus. A failure is only printed to standard output.
 */
#include "main/update_notice.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <thread>

namespace zorva {

namespace {

void send_now(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("ZORVA"));
  // A replaces_id of 0 asks for a new notification, and -1 leaves the display time to the
  // notification server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", "ZORVA", 0u, "zorva-app", title.c_str(),
                                 body.c_str(), &actions, &hints, -1);
  // Blocks this thread for at most 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify", args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    std::printf("ZORVA app: el escritorio no mostró el aviso: %s\n",
                error ? error->message : "sin detalle");
    std::fflush(stdout);
    g_clear_error(&error);
  }
  g_object_unref(bus);
}

}  // namespace

void send_update_notice(std::string title, std::string body) {
  // The thread owns its copies of the strings, so it never reads the caller's.
  std::thread([title = std::move(title), body = std::move(body)] {
    send_now(title, body);
  }).detach();
}

}  // namespace zorva
