// The user's session bus, shared by everything in the process that talks on it
// (desktop notifications, the tray host check): one connection, made on first use.
#pragma once

#include <gio/gio.h>

#include "platform/gref.hpp"

namespace zorva::platform {

// A reference of the shared connection, or an empty one when there is no
// session bus to reach. Safe from any thread; calls on the connection are too.
GRef<GDBusConnection> session_bus();

}  // namespace zorva::platform
