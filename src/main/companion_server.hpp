// The companion server: started by the launcher thread, announced by a line on
// its standard output, copied by a pump thread, stopped at exit.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/child_process.hpp"
#include "platform/line_reader.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

namespace zorva {
namespace shell {
class Application;
}
class Sidecar;

inline constexpr const char* kNodeSite = "https://nodejs.org";

// Body of the launcher thread.
void launch_companion_server(shell::Application& app);

// The Node.js run time: zorva-node beside the executable, else node on the
// path. The path is absolute (a relative entry of the search path is taken
// from our working folder), so that the start runs this very file.
std::optional<std::filesystem::path> find_node(const std::string& search_path);
std::optional<std::filesystem::path> find_node_in(
    const std::optional<std::filesystem::path>& exe_folder, const std::string& search_path);

// The command that starts the server with the Node run time that find_node
// gave; the program is not looked up again.
platform::Command companion_server_command(const std::filesystem::path& node,
                                           const std::string& source_folder,
                                           const std::string& working_folder,
                                           const std::string& search_path);

// Writes a failure text into the splash's status line.
void show_start_failure(shell::Application& app, const std::string& text);
// The script that shows the text: the text travels as a JSON string literal.
std::string start_failure_script(const std::string& text);

// Where each line (or piece of a long line) of the server's output goes.
using OutputCopy = std::function<void(const platform::LinePiece&)>;
// Copies to our standard output, bytes as they came; "\n" ends each line.
void copy_to_stdout(const platform::LinePiece& piece);

// Reads the server's output, copying all of it, until a whole line carries
// the address. The failure text when the output ends first or the address is
// no valid URL. The reader keeps what it buffered past the address line.
Result<platform::Url> read_server_address(platform::LineReader& reader,
                                          const OutputCopy& copy = copy_to_stdout);

// Body of the pump thread: copies the rest of the output to the end of the
// stream.
void pump_server_output(platform::LineReader reader, const OutputCopy& copy = copy_to_stdout);

// Watches the recorded server's exit (its pidfd) on the default main context,
// and collects it there as soon as it exits. False when no pidfd could be had.
bool watch_server_exit(const std::shared_ptr<Sidecar>& sidecar);

// Final exit step: SIGTERM through "kill" to the server's process group; within
// one deadline 8 s after that, waits for the server to exit and then for the
// rest of its group to end; SIGKILL only to what still runs at the deadline.
void stop_companion_server(shell::Application& app);
// The same stop, on the record itself; the child lock is held throughout.
void stop_sidecar_child(Sidecar& sidecar);

// Where the server's sources live.
std::string companion_source_folder();

}  // namespace zorva
