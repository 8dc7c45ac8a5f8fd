#include "main/login_shell_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/child_env.hpp"
#include "platform/child_process.hpp"
#include "platform/utf8.hpp"

namespace zorva {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the shell's output pipe gave so far.
struct ProbeOutput {
  std::string kept;
  bool ended = false;  // end of stream: every writer has closed the pipe
};

// Reads what the pipe holds now, without waiting for more. The read is
// bounded by the deadline too: a background child of the profile may write
// without pause.
void drain(int fd, ProbeOutput& out, Clock::time_point deadline) {
  char buf[4096];
  while (!out.ended && Clock::now() < deadline) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const auto room = kMaxProbeOutput - out.kept.size();
      out.kept.append(buf, std::min(room, static_cast<std::size_t>(n)));
    } else if (n == 0) {
      out.ended = true;
    } else if (errno != EINTR) {
      // EAGAIN: nothing more for now. Any other error: the pipe gives no more.
      out.ended = errno != EAGAIN && errno != EWOULDBLOCK;
      return;
    }
  }
}

}  // namespace

std::optional<std::string> parse_probe_output(std::string_view output) {
  const std::string text = platform::utf8_lossy(output);
  const std::string_view view(text);
  const size_t first = view.find(kProbeMarker);
  if (first == std::string_view::npos) return std::nullopt;
  const size_t start = first + kProbeMarker.size();
  const size_t second = view.find(kProbeMarker, start);
  if (second == std::string_view::npos || second == start) return std::nullopt;
  return std::string(view.substr(start, second - start));
}

int new_session_pre_exec() {
  (void)::setsid();  // the result does not matter: a new session or not, the probe goes on
  return 0;
}

std::optional<std::string> login_shell_path() {
  const auto deadline = Clock::now() + kProbeDeadline;
  const char* shell_env = std::getenv("SHELL");
  const std::string shell =
      shell_env && platform::is_valid_utf8(shell_env) ? shell_env : "/bin/bash";
  platform::Command cmd(shell);
  cmd.arg("-ilc").arg(kProbeScript);
  cmd.set_stdin(platform::Stdio::Null)
      .set_stdout(platform::Stdio::Piped)
      .set_stderr(platform::Stdio::Null);
  platform::apply_env_cleanup(cmd);
  cmd.pre_exec(new_session_pre_exec);

  auto child = cmd.spawn();
  if (!child) return std::nullopt;

  // The output is read while the shell runs, so a chatty profile cannot fill
  // the pipe and stall, and never after the deadline: a background job of the
  // profile (`sleep 25 &`) holds the pipe open long after the shell is gone,
  // so its end is no sign of anything. Once the shell has exited, everything
  // it wrote is already in the pipe.
  platform::Fd out = child->take_stdout();
  const int flags = ::fcntl(out.get(), F_GETFL);
  if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    (void)child->kill();
    platform::reap_in_background(std::move(child).value());
    return std::nullopt;
  }
  // The shell's exit wakes the wait below as its output does, so the probe goes
  // on the moment the shell is gone. Without a pidfd (an old kernel) the wait is
  // cut into short steps instead.
  auto exit_fd = platform::open_pidfd(*child);
  constexpr int kStepWithoutPidfd = 5;
  ProbeOutput output;
  for (;;) {
    auto status = child->try_wait();
    const bool exited = status && *status;
    drain(out.get(), output, deadline);
    if (exited) break;
    const auto now = Clock::now();
    if (!status || now >= deadline) {
      (void)child->kill();
      // Released without waiting: whatever it still holds goes with it.
      platform::reap_in_background(std::move(child).value());
      return std::nullopt;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    int wait_ms = static_cast<int>(std::max<long long>(left.count(), 1));
    pollfd waits[2];
    nfds_t count = 0;
    // An output that has ended stays readable (end of stream): only the exit counts then.
    if (!output.ended) waits[count++] = {out.get(), POLLIN, 0};
    if (exit_fd) {
      waits[count++] = {exit_fd->get(), POLLIN, 0};
    } else {
      wait_ms = std::min(wait_ms, kStepWithoutPidfd);
    }
    (void)::poll(waits, count, wait_ms);
  }
  (void)child->wait();  // collected already; the status is not examined
  return parse_probe_output(output.kept);
}

}  // namespace zorva
