// The login-shell probe: the search path that the user's login shell would
// give its programs, asked once at start-up, within a deadline of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorva {

inline constexpr std::string_view kProbeMarker = "__ZORVA_PATH__";
inline constexpr const char* kProbeScript = "printf '__ZORVA_PATH__%s__ZORVA_PATH__' \"$PATH\"";
// Start to finish, reading included.
inline constexpr std::chrono::milliseconds kProbeDeadline{5000};
// What is kept of the shell's output; the rest is read and dropped. A pipe's
// worth: a profile that greets at more length than that hides the markers.
inline constexpr std::size_t kMaxProbeOutput = 64 * 1024;

// The search path that the user's login shell prints, or nothing.
std::optional<std::string> login_shell_path();

// The text between the first two probe markers of the shell's output (any
// bytes; decoded as UTF-8 with invalid sequences replaced), or nothing.
std::optional<std::string> parse_probe_output(std::string_view output);

// Runs in the probe's child before the shell: a session of its own, so the
// shell has no controlling terminal.
int new_session_pre_exec();

}  // namespace zorva
