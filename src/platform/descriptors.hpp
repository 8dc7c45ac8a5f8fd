// The process's file descriptors: the limit raised once at start, what is in use,
// and the share of it that must stay free for the toolkit and the web engine.
#pragma once

#include <cstddef>

namespace zorva::platform {

// Raises the soft limit on open descriptors to the hard one, as terminals do, and
// remembers the soft limit we were given so that children get it back. Called once,
// at start, before any thread exists.
void raise_descriptor_limit();

// The soft limit in force now.
std::size_t descriptor_limit();

// How many descriptors the process holds now (read from /proc/self/fd).
std::size_t descriptors_in_use();

// Descriptors that our own bounded pools (sessions, channels' shared memory) never
// take: GTK, GLib, the session bus and WebKit's processes and sockets need them, and
// running out inside WebKit ends the process.
inline constexpr std::size_t kDescriptorReserve = 256;

// Whether `wanted` more descriptors still leave the reserve free.
bool descriptors_to_spare(std::size_t wanted);

// In a forked child (async-signal-safe): puts back the soft limit the application
// was started with, so programs we start see the limit they would have had.
void restore_inherited_descriptor_limit();

}  // namespace zorva::platform
