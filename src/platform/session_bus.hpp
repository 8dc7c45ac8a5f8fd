// The user's session bus, shared by everything in the process that talks on it
// (desktop notifications, the tray host check): one connection, made on first use.
#pragma once

#include <gio/gio.h>

#include "platform/gref.hpp"

namespace zorva::platform {

// A reference of the shared connection, or an empty one when there is no
// session bus to reach. Safe from any thread; calls on the connection are too.
GRef<GDBusConnection> session_bus();

// Starts connecting to the session bus on a thread of its own, so that the first
// caller on the main thread (the single-instance claim) finds the connection made
// instead of waiting for the handshake. The connection is kept for the process's
// life. Nothing happens when no thread can be started.
void connect_session_bus_early();

}  // namespace zorva::platform
