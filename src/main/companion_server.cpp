#include "main/companion_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "main/app_window.hpp"
#include "main/login_shell_probe.hpp"
#include "main/server_url.hpp"
#include "main/sidecar.hpp"
#include "main/stdout_lines.hpp"
#include "platform/child_env.hpp"
#include "platform/env.hpp"
#include "shell/application.hpp"
#include "shell/paths.hpp"
#include "terminal/project_lookup.hpp"

namespace zorva {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool is_file_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

}  // namespace

std::optional<fs::path> find_node_in(const std::optional<fs::path>& exe_folder,
                                     const std::string& search_path) {
  if (!exe_folder) return std::nullopt;
  fs::path beside = *exe_folder / "zorva-node";
  if (is_file_followed(beside)) {
    // The non-throwing form: this runs on the launcher thread, where an
    // exception would end the application.
    std::error_code ec;
    fs::path absolute = fs::absolute(beside, ec);
    return ec ? beside : absolute;
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t colon = search_path.find(':', start);
    if (colon == std::string::npos) colon = search_path.size();
    std::string entry = search_path.substr(start, colon - start);
    // An empty entry means the current working folder, as the shell reads it.
    // The server starts in another folder, so a relative find is pinned to
    // ours here, once: the start must run what was found, not look again.
    fs::path candidate = entry.empty() ? fs::path("node") : fs::path(entry) / "node";
    if (is_file_followed(candidate)) {
      std::error_code ec;
      fs::path absolute = fs::absolute(candidate, ec);
      return ec ? candidate : absolute;
    }
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_node(const std::string& search_path) {
  return find_node_in(shell::executable_folder(), search_path);
}

platform::Command companion_server_command(const fs::path& node, const std::string& source_folder,
                                           const std::string& working_folder,
                                           const std::string& search_path) {
  platform::Command cmd(node.string());
  cmd.arg((fs::path(source_folder) / "bin" / "zorva.mjs").string()).arg("lobby").arg("--no-open");
  cmd.current_dir(working_folder);
  platform::apply_env_cleanup(cmd);
  cmd.env_set("PATH", search_path).env_set("ZORVA_APP", "1").env_set("GLEVA_UPDATE_CHECK", "0");
  cmd.set_stdin(platform::Stdio::Piped)
      .set_stdout(platform::Stdio::Piped)
      .set_stderr(platform::Stdio::Inherit);
  // A process group of its own: the stop at exit reaches whatever the server
  // started too, not only the server.
  cmd.pre_exec([] { return ::setpgid(0, 0) == 0 ? 0 : errno; });
  return cmd;
}

std::string companion_source_folder() {
  if (auto source = platform::env_text("ZORVA_SOURCE")) return *source;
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
  (void)splash->eval_when_loaded(start_failure_script(text));
}

void copy_to_stdout(const platform::LinePiece& piece) {
  // The server's bytes go out as they came, valid UTF-8 or not: standard
  // output is a byte stream, and what the server meant is its business. They
  // share the application's queue, so its notices and the server's lines keep
  // their order. A slow reader gets all of them (the server waits for it); one
  // that reads nothing stops neither the server nor the application: past a
  // while without progress its lines are dropped, and counted.
  std::string bytes(piece.bytes.begin(), piece.bytes.end());
  if (piece.last) bytes += '\n';
  stdout_lines().write(std::move(bytes), kServerOutputPatience);
}

Result<platform::Url> read_server_address(platform::LineReader& reader, const OutputCopy& copy) {
  platform::LinePiece piece;
  for (;;) {
    auto more = reader.read_piece(piece);
    if (!more || !*more) return make_error("ZORVA se cerró antes de decir su dirección.");
    copy(piece);
    // Only a whole line can announce the address: a piece of a line longer
    // than the cap is somebody's bulk output, whatever text it happens to hold.
    // A line that is not UTF-8 is searched as it is: the pattern is ASCII.
    if (!piece.whole()) continue;
    auto found = find_server_address(piece.bytes);
    if (!found) continue;
    return platform::Url::parse(*found);
  }
}

void pump_server_output(platform::LineReader reader, const OutputCopy& copy) {
  // Everything up to the end of the stream, whatever it holds: closing the
  // pipe early would kill the server with EPIPE at its next write. The end of
  // the output says nothing about the server itself (a child it started may
  // hold the pipe): its exit is noticed from the process (watch_server_exit).
  platform::LinePiece piece;
  for (;;) {
    auto more = reader.read_piece(piece);
    if (!more || !*more) break;
    copy(piece);
  }
}

namespace {

struct ExitWatch {
  std::shared_ptr<Sidecar> sidecar;
  platform::Fd pidfd;
};

gboolean on_server_exit(gint, GIOCondition, gpointer data) {
  static_cast<ExitWatch*>(data)->sidecar->collect_child();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool watch_server_exit(const std::shared_ptr<Sidecar>& sidecar) {
  Result<platform::Fd> pidfd = platform::os_error(ESRCH);
  sidecar->with_child([&](std::optional<platform::Child>& slot) {
    if (slot) pidfd = platform::open_pidfd(*slot);
  });
  if (!pidfd) return false;
  auto* watch = new ExitWatch{sidecar, std::move(pidfd).value()};
  // The default context is the main loop's: the server is collected on the
  // main thread the moment it exits, whatever holds its output.
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, watch->pidfd.get(), G_IO_IN, on_server_exit, watch,
                     [](gpointer data) { delete static_cast<ExitWatch*>(data); });
  return true;
}

void launch_companion_server(shell::Application& app) {
  // 1. The search path the user's login shell would give its programs.
  std::string search_path;
  if (auto probed = login_shell_path()) {
    search_path = *probed;
  } else if (auto own = platform::env_text("PATH")) {
    search_path = *own;
  }

  // 2. Node.
  auto node = find_node(search_path);
  if (!node) {
    show_start_failure(app, std::string("No encontré Node en esta computadora. Instálalo desde ") +
                                kNodeSite + " y vuelve a abrir ZORVA.");
    return;
  }

  // 3-6. Sources, working folder, command, start.
  auto cmd =
      companion_server_command(*node, companion_source_folder(), home_or_root(), search_path);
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
  if (!watch_server_exit(sidecar)) {
    // No pidfd (an old kernel): a waiter notices the exit instead.
    pid_t pid = -1;
    sidecar->with_child([&](std::optional<platform::Child>& slot) {
      if (slot) pid = slot->pid();
    });
    if (pid > 0) {
      std::thread([sidecar, pid] {
        if (platform::wait_until_exited(pid)) sidecar->collect_child();
      }).detach();
    }
  }

  // 9. Wait for the address, copying every line; no time limit.
  platform::LineReader reader(std::move(out));
  auto address = read_server_address(reader);
  if (!address) {
    show_start_failure(app, address.error());
    // The server stays recorded and is stopped at exit; meanwhile its output
    // is still copied (never a closed pipe under a running server) and it is
    // collected once it ends.
    pump_server_output(std::move(reader));
    return;
  }

  // 10. The pump keeps whatever the reader already buffered.
  std::thread(pump_server_output, std::move(reader), OutputCopy(copy_to_stdout)).detach();

  // 11-13.
  app.state<ServerAddress>()->set(*address);
  auto main = build_app_window(app, "main", *server_address(app));
  if (!main) return;
  if (auto splash = app.get_window("splash")) (void)splash->close();
}

void stop_companion_server(shell::Application& app) {
  if (auto sidecar = app.state<Sidecar>()) stop_sidecar_child(*sidecar);
}

namespace {

constexpr auto kStopDeadline = 8s;

// Whether our child `pid` has exited, without collecting it (an error: it is
// not ours to wait for, and counts as gone).
bool exited_uncollected(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    return errno != EINTR;
  }
  return info.si_pid != 0;
}

int ms_left(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

// Waits for the server's exit until the deadline, without collecting it.
bool wait_server_exit(const platform::Child& child, const platform::Fd* pidfd,
                      std::chrono::steady_clock::time_point deadline) {
  if (pidfd) return platform::wait_pidfd(*pidfd, ms_left(deadline));
  for (;;) {
    if (exited_uncollected(child.pid())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(100ms, std::chrono::milliseconds(ms_left(deadline))));
  }
}

// Whether `pid` is a process of `group` that has not ended (a zombie has). The
// server stays in our session, and a group never spans two sessions: a group of
// that number in another session is somebody else's.
bool runs_in_group(const char* pid, pid_t group) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  platform::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const char* fields = std::strrchr(buf, ')');
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  if (!fields || std::sscanf(fields + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) {
    return false;
  }
  return pgrp == group && session == ::getsid(0) && state != 'Z' && state != 'X';
}

// Waits until no process of `group` other than `leader` runs, or the deadline;
// true when the group is empty. It sleeps on the members' pidfds, and looks
// again once they all ended (one may have started another meanwhile).
bool wait_group_empty(pid_t group, pid_t leader, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::vector<platform::Fd> members;
    bool any = false;
    if (DIR* proc = ::opendir("/proc")) {
      while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == leader || !runs_in_group(e->d_name, group)) {
          continue;
        }
        any = true;
        platform::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        // The pid may have been reused between the look and the open: the
        // process the pidfd names is the one looked at now.
        if (pidfd && runs_in_group(e->d_name, group)) members.push_back(std::move(pidfd));
      }
      ::closedir(proc);
    } else {
      any = ::kill(-group, 0) == 0;  // no /proc: whoever holds the number
    }
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (members.empty()) {
      // Without pidfds: look again shortly.
      std::this_thread::sleep_for(
          std::min<std::chrono::milliseconds>(100ms, std::chrono::milliseconds(ms_left(deadline))));
      continue;
    }
    std::vector<pollfd> fds;
    for (const auto& m : members) fds.push_back({m.get(), POLLIN, 0});
    std::size_t running = fds.size();
    while (running > 0) {
      const int r = ::poll(fds.data(), fds.size(), ms_left(deadline));
      if (r == 0) return false;
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (auto& p : fds) {
        if (p.fd >= 0 && p.revents != 0) {
          p.fd = -1;  // ended: poll() leaves a negative descriptor alone
          --running;
        }
      }
    }
  }
}

}  // namespace

void stop_sidecar_child(Sidecar& sidecar) {
  const pid_t group = sidecar.server_group();
  sidecar.with_child([group](std::optional<platform::Child>& slot) {
    if (!slot) return;
    platform::Child child = std::move(*slot);
    slot.reset();

    // A server collected already (its exit watch) is gone, and its pid may name
    // another process by now: nothing is sent to it. What still runs in its
    // group (a helper it left behind, which keeps the group's number in use)
    // gets the same stop: SIGTERM, until the deadline to end, then SIGKILL.
    if (child.collected()) {
      const auto now = std::chrono::steady_clock::now();
      if (group > 0 && !wait_group_empty(group, 0, now) && ::kill(-group, SIGTERM) == 0 &&
          !wait_group_empty(group, 0, now + kStopDeadline)) {
        (void)::kill(-group, SIGKILL);
      }
      return;
    }

    // From here on the server stays uncollected until its group is done with:
    // an exited server is a zombie that keeps its pid, and so its group's
    // number, from being anybody else's while the group is signalled.
    std::optional<platform::Fd> pidfd;
    if (auto fd = platform::open_pidfd(child)) pidfd.emplace(std::move(fd).value());
    const platform::Fd* exit_fd = pidfd ? &*pidfd : nullptr;
    bool exited = exited_uncollected(child.pid());
    if (!exited) {
      // "kill" with our own environment and streams, found on our own path; to
      // the server's whole group when it leads one.
      platform::Command kill_cmd("kill");
      kill_cmd.arg("-TERM");
      if (group > 0) {
        kill_cmd.arg("--").arg("-" + std::to_string(group));
      } else {
        kill_cmd.arg(std::to_string(child.pid()));
      }
      if (auto k = kill_cmd.spawn()) (void)k->wait();
    } else if (group > 0) {
      (void)::kill(-group, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
    if (!exited) exited = wait_server_exit(child, exit_fd, deadline);
    // Once the server is gone, what it started gets the rest of the same
    // deadline to end on its own (a helper saving its state); SIGKILL goes only
    // to what is left then.
    const bool group_done =
        group <= 0 || (exited && wait_group_empty(group, child.pid(), deadline));
    if (!exited) (void)child.kill();
    if (!group_done) (void)::kill(-group, SIGKILL);
    if (!exited && exit_fd) (void)platform::wait_pidfd(*exit_fd, 1000);
    (void)child.try_wait();
  });
}

}  // namespace zorva
