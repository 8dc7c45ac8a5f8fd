#include "platform/session_bus.hpp"

#include <system_error>
#include <thread>

namespace zorva::platform {

GRef<GDBusConnection> session_bus() {
  // GIO keeps one session connection per process and hands out references of
  // it; a failed attempt is tried afresh next time (the bus may come up later).
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return {};
  }
  return GRef<GDBusConnection>::adopt(bus);
}

void connect_session_bus_early() {
  try {
    std::thread([] {
      // The reference is never let go: GIO keeps the connection for everyone.
      static GRef<GDBusConnection> kept = session_bus();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the first caller connects.
  }
}

}  // namespace zorva::platform
