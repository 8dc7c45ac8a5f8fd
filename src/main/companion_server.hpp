// The companion server: started by the launcher thread, announced by a line on
// its standard output, copied by a pump thread, stopped at exit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/line_reader.hpp"
#include "platform/result.hpp"

namespace zorva {
namespace shell {
class Application;
}
class Sidecar;

inline constexpr std::string_view kProbeMarker = "__ZORVA_PATH__";
inline constexpr const char* kProbeScript =
    "printf '__ZORVA_PATH__%s__ZORVA_PATH__' \"$PATH\"";
inline constexpr const char* kNodeSite = "https://nodejs.org";

// Body of the launcher thread.
void launch_companion_server(shell::Application& app);

// The search path that the user's login shell prints, or nothing.
std::optional<std::string> login_shell_path();
// The text between the first two probe markers of the shell's output.
std::optional<std::string> parse_probe_output(std::string_view output);

// The Node.js run time: zorva-node beside the executable, else node on the path.
std::optional<std::filesystem::path> find_node(const std::string& search_path);
std::optional<std::filesystem::path> find_node_in(
    const std::optional<std::filesystem::path>& exe_folder, const std::string& search_path);

// Runs in the probe's child before the shell: a session of its own, so the shell
// has no controlling terminal.
int new_session_pre_exec();

// Writes a failure text into the splash's status line.
void show_start_failure(shell::Application& app, const std::string& text);
// The script that shows the text: the text travels as a JSON string literal.
std::string start_failure_script(const std::string& text);

// The leftmost server address in a line, if any.
std::optional<std::string_view> find_server_address(std::string_view line);

// Body of the pump thread: copies the remaining output lines to our stdout.
void pump_server_output(platform::LineReader reader);

// Final exit step: SIGTERM through "kill", polls for 8 s, then SIGKILL.
void stop_companion_server(shell::Application& app);
// The same stop, on the record itself; the child lock is held throughout.
void stop_sidecar_child(Sidecar& sidecar);

// Where the server's sources live.
std::string companion_source_folder();

}  // namespace zorva
