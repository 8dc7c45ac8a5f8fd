#include "main/companion_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "main/app_window.hpp"
#include "main/child_env.hpp"
#include "main/server_url.hpp"
#include "main/sidecar.hpp"
#include "platform/child_process.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "shell/application.hpp"
#include "shell/paths.hpp"

namespace zorva {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An environment variable when it is set and valid text.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !platform::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool is_file_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

void write_stdout_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Unicode White_Space, the characters that end an address.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 character at s[i] (s is valid UTF-8); returns its length.
size_t decode_utf8(std::string_view s, size_t i, char32_t& c) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  c = n == 1 ? b : b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

}  // namespace

std::optional<std::string_view> find_server_address(std::string_view line) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  for (size_t at = line.find(prefix); at != std::string_view::npos;
       at = line.find(prefix, at + 1)) {
    size_t i = at + prefix.size();
    size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == digits || i >= line.size() || line[i] != '/') continue;
    ++i;
    while (i < line.size()) {
      char32_t c;
      size_t n = decode_utf8(line, i, c);
      if (is_white_space(c)) break;
      i += n;
    }
    return line.substr(at, i - at);
  }
  return std::nullopt;
}

std::optional<std::string> parse_probe_output(std::string_view output) {
  size_t first = output.find(kProbeMarker);
  if (first == std::string_view::npos) return std::nullopt;
  size_t start = first + kProbeMarker.size();
  size_t second = output.find(kProbeMarker, start);
  if (second == std::string_view::npos || second == start) return std::nullopt;
  return std::string(output.substr(start, second - start));
}

int new_session_pre_exec() {
  (void)::setsid();  // the result does not matter: a new session or not, the probe goes on
  return 0;
}

std::optional<std::string> login_shell_path() {
  std::string shell = env_text("SHELL").value_or("/bin/bash");
  platform::Command cmd(shell);
  cmd.arg("-ilc").arg(kProbeScript);
  cmd.set_stdin(platform::Stdio::Null)
      .set_stdout(platform::Stdio::Piped)
      .set_stderr(platform::Stdio::Null);
  apply_env_cleanup(cmd);
  cmd.pre_exec(new_session_pre_exec);

  auto child = cmd.spawn();
  if (!child) return std::nullopt;

  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto status = child->try_wait();
    if (status && *status) break;
    if (!status || std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill();
      // Released without waiting: whatever it still holds goes with it.
      reap_in_background(std::move(child).value());
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }

  // The shell has exited: read what it printed, then collect it.
  platform::Fd out = child->take_stdout();
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  (void)child->wait();
  return parse_probe_output(platform::utf8_lossy(bytes));
}

std::optional<fs::path> find_node_in(const std::optional<fs::path>& exe_folder,
                                     const std::string& search_path) {
  if (!exe_folder) return std::nullopt;
  fs::path beside = *exe_folder / "zorva-node";
  if (is_file_followed(beside)) return beside;
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t colon = search_path.find(':', start);
    if (colon == std::string::npos) colon = search_path.size();
    std::string entry = search_path.substr(start, colon - start);
    // An empty entry means the current working folder, as the shell reads it.
    fs::path candidate = entry.empty() ? fs::path("node") : fs::path(entry) / "node";
    if (is_file_followed(candidate)) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_node(const std::string& search_path) {
  return find_node_in(shell::executable_folder(), search_path);
}

std::string companion_source_folder() {
  if (auto source = env_text("ZORVA_SOURCE")) return *source;
  // The resource folder's own fault (no executable folder) ends the process;
  // this choice is simply skipped when it has no server sources.
  auto resources = shell::resource_folder("ZORVA");
  if (resources && is_file_followed(*resources / "zorva" / "bin" / "zorva.mjs")) {
    return (*resources / "zorva").string();
  }
  return (fs::path(ZORVA_DEV_FOLDER) / "zorva").string();
}

std::string start_failure_script(const std::string& text) {
  // A JSON string literal is a valid script string literal whatever the text
  // holds: quotes, backslashes, line breaks and "</script>" all stay text.
  std::string literal =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "document.getElementById('said').textContent = " + literal;
}

void show_start_failure(shell::Application& app, const std::string& text) {
  auto splash = app.get_window("splash");
  if (!splash) return;
  (void)splash->eval(start_failure_script(text));
}

void pump_server_output(platform::LineReader reader) {
  for (;;) {
    auto line = reader.read_line();
    if (!line || !*line) break;
    write_stdout_line(**line);
  }
  // The reader closes the read end of the pipe as it goes.
}

void launch_companion_server(shell::Application& app) {
  // 1. The search path the user's login shell would give its programs.
  std::string search_path;
  if (auto probed = login_shell_path()) {
    search_path = *probed;
  } else if (auto own = env_text("PATH")) {
    search_path = *own;
  }

  // 2. Node.
  auto node = find_node(search_path);
  if (!node) {
    show_start_failure(app, std::string("No encontré Node en esta computadora. Instálalo desde ") +
                                kNodeSite + " y vuelve a abrir ZORVA.");
    return;
  }

  // 3-5. Sources, working folder, command.
  std::string source = companion_source_folder();
  std::string home = env_text("HOME").value_or("/");
  platform::Command cmd(node->string());
  cmd.arg((fs::path(source) / "bin" / "zorva.mjs").string()).arg("lobby").arg("--no-open");
  cmd.current_dir(home);
  apply_env_cleanup(cmd);
  cmd.env_set("PATH", search_path).env_set("ZORVA_APP", "1").env_set("GLEVA_UPDATE_CHECK", "0");
  cmd.set_stdin(platform::Stdio::Piped)
      .set_stdout(platform::Stdio::Piped)
      .set_stderr(platform::Stdio::Inherit);

  // 6. Start.
  auto child = cmd.spawn();
  if (!child) {
    show_start_failure(app, "ZORVA no pudo arrancar: " + child.error());
    return;
  }

  // 7. Its output.
  platform::Fd out = child->take_stdout();
  if (!out) {
    show_start_failure(app, "ZORVA arrancó sin salida.");
    return;
  }

  // 8. Record it.
  auto sidecar = app.state<Sidecar>();
  sidecar->store_input(child->take_stdin());
  sidecar->store_child(std::move(child).value());

  // 9. Wait for the address, copying every line.
  platform::LineReader reader(std::move(out));
  std::optional<platform::Url> address;
  for (;;) {
    auto line = reader.read_line();
    if (!line || !*line) {
      show_start_failure(app, "ZORVA se cerró antes de decir su dirección.");
      return;
    }
    write_stdout_line(**line);
    auto found = find_server_address(**line);
    if (!found) continue;
    auto parsed = platform::Url::parse(*found);
    if (!parsed) {
      // Reading stops here (the reader closes its end); the server stays
      // recorded and is stopped at exit like a running one.
      show_start_failure(app, parsed.error());
      return;
    }
    address = std::move(parsed).value();
    break;
  }

  // 10. The pump keeps whatever the reader already buffered.
  std::thread(pump_server_output, std::move(reader)).detach();

  // 11-13.
  set_server_url(*address);
  auto main = build_app_window(app, "main", *server_url());
  if (!main) return;
  if (auto splash = app.get_window("splash")) (void)splash->close();
}

void stop_companion_server(shell::Application& app) {
  if (auto sidecar = app.state<Sidecar>()) stop_sidecar_child(*sidecar);
}

void stop_sidecar_child(Sidecar& sidecar) {
  sidecar.with_child([](std::optional<platform::Child>& slot) {
    if (!slot) return;
    platform::Child child = std::move(*slot);
    slot.reset();

    // "kill" with our own environment and streams, found on our own path.
    platform::Command kill_cmd("kill");
    kill_cmd.arg("-TERM").arg(std::to_string(child.pid()));
    if (auto k = kill_cmd.spawn()) (void)k->wait();

    auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = child.try_wait();
      if (status && *status) return;
      std::this_thread::sleep_for(100ms);
    }
    (void)child.kill();
  });
}

}  // namespace zorva
