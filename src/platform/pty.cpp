#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/task_runtime.hpp"

namespace zorva::platform {

namespace {

// A descriptor on 0, 1 or 2 (possible when our own standard streams are
// closed) would be overwritten when the child sets up its streams.
Result<Fd> above_stdio(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return os_error(errno);
  return Fd(moved);
}

Result<void> set_size(int fd, std::uint16_t rows, std::uint16_t cols) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &size) != 0) return os_error(errno);
  return {};
}

// The slave of a freshly opened master. TIOCGPTPEER opens it through the
// master itself, so it cannot be confused with a node of another devpts
// mount; older kernels get the path from ptsname_r.
Result<Fd> open_slave(int master) {
  constexpr int flags = O_RDWR | O_NOCTTY | O_CLOEXEC;
  const int peer = ::ioctl(master, TIOCGPTPEER, flags);
  if (peer >= 0) return Fd(peer);
  if (errno != EINVAL && errno != ENOTTY) return os_error(errno);
  char name[128];
  if (const int err = ::ptsname_r(master, name, sizeof name); err != 0) return os_error(err);
  const int fd = ::open(name, flags);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

// The user's entry in the password database.
struct Passwd {
  std::string home;
  std::string shell;
};

std::optional<Passwd> own_passwd_entry() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;
    return Passwd{found->pw_dir ? found->pw_dir : "", found->pw_shell ? found->pw_shell : ""};
  }
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the program starts: the folder asked for, or else the first home
// that exists. Decided here rather than in the child, which may not allocate.
std::optional<std::string> start_folder(const PtyCommand& command) {
  const auto& wanted = command.working_dir();
  if (!wanted || is_folder(*wanted)) return wanted;
  if (auto home = command.env_get("HOME"); home && is_folder(*home)) return home;
  if (auto entry = own_passwd_entry(); entry && is_folder(entry->home)) return entry->home;
  return std::string("/");
}

// Runs in the forked child (async-signal-safe calls only): marks every
// descriptor from 3 up close-on-exec. Closing them outright would also close
// the pipe that reports a failed exec back to the parent.
int close_others_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  struct rlimit limit {};
  rlim_t last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    last = limit.rlim_cur;
  for (rlim_t fd = 3; fd < last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  return 0;
}

// Runs in the forked child: the session, the terminal, the streams and the
// signals. A parent that ignores SIGHUP or SIGINT, or blocks signals on
// some thread, must not hand that on to a shell: ignored dispositions and
// the mask survive exec.
int become_terminal_session(int slave) {
  if (::setsid() < 0) return errno;
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) return errno;
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (::dup2(slave, target) < 0) return errno;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  return close_others_on_exec();
}

}  // namespace

// ------------------------------------------------------------------ open

Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols) {
  // Non-blocking, so that neither side can hang on a terminal whose program
  // is gone: pty_read and write_all wait with poll, which reports the hang-up.
  const int raw = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return os_error(errno);
  auto master = above_stdio(Fd(raw));
  if (!master) return master.failure();
  if (::grantpt(master->get()) != 0 || ::unlockpt(master->get()) != 0) return os_error(errno);
  auto opened = open_slave(master->get());
  if (!opened) return opened.failure();
  auto slave = above_stdio(std::move(*opened));
  if (!slave) return slave.failure();

  struct termios mode {};
  if (::tcgetattr(slave->get(), &mode) != 0) return os_error(errno);
  mode.c_iflag |= IUTF8;
  if (::tcsetattr(slave->get(), TCSANOW, &mode) != 0) return os_error(errno);
  if (auto sized = set_size(master->get(), rows, cols); !sized) return sized.failure();

  return PtyPair{PtyMaster(std::move(*master)), std::move(*slave)};
}

// ------------------------------------------------------------------ PtyMaster

Result<void> PtyMaster::resize(std::uint16_t rows, std::uint16_t cols) {
  return set_size(fd_.get(), rows, cols);
}

Result<Fd> PtyMaster::clone_reader() const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return make_error("the writer of this pseudo-terminal was already taken");
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) return os_error(errno);
  writer_taken_ = true;
  return PtyWriter(Fd(fd));
}

// ------------------------------------------------------------------ PtyWriter

Result<void> PtyWriter::write_all(std::string_view bytes) {
  static const std::atomic<bool> never{false};
  return write_all(bytes, never, "");
}

Result<void> PtyWriter::write_all(std::string_view bytes, const std::atomic<bool>& stop,
                                  const char* stopped_text) {
  while (!bytes.empty()) {
    if (stop.load()) return make_error(stopped_text);
    // Once no slave descriptor is open the kernel keeps taking input until
    // its buffer is full and then would make a writer wait forever; the
    // hang-up that poll reports ends the write instead.
    pollfd p{};
    p.fd = fd_.get();
    p.events = POLLOUT;
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (ready == 0) continue;  // the program reads nothing yet: look at `stop` again
    if (p.revents & POLLNVAL) return os_error(EBADF);
    if (p.revents & (POLLHUP | POLLERR)) return os_error(EIO);
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return os_error(errno);
    }
  }
  return {};
}

Result<void> PtyWriter::flush() {
  return {};
}

// ------------------------------------------------------------------ read

Result<std::size_t> pty_read(const Fd& reader, std::span<char> buf) {
  static const std::atomic<bool> never{false};
  return pty_read(reader, buf, never, -1);
}

Result<std::size_t> pty_read(const Fd& reader, std::span<char> buf, const std::atomic<bool>& stop,
                             int look_ms) {
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return std::size_t{0};
    const ssize_t n = ::read(reader.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return std::size_t{0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    // The master is non-blocking: wait for output or for the hang-up, which
    // the next read turns into EIO.
    pollfd p{};
    p.fd = reader.get();
    p.events = POLLIN;
    if (::poll(&p, 1, look_ms) < 0 && errno != EINTR) return os_error(errno);
  }
}

// ------------------------------------------------------------------ PtyCommand

PtyCommand::PtyCommand(std::string program) : cmd_(std::move(program)) {
  if (!cmd_.env_get("SHELL")) {
    if (auto entry = own_passwd_entry()) {
      // An empty shell field means the traditional default.
      cmd_.env_set("SHELL", entry->shell.empty() ? "/bin/sh" : entry->shell);
    }
  }
}

PtyCommand& PtyCommand::args(std::vector<std::string> all) {
  args_ = std::move(all);
  return *this;
}

PtyCommand& PtyCommand::current_dir(std::string folder) {
  cmd_.current_dir(std::move(folder));
  return *this;
}

PtyCommand& PtyCommand::env_set(std::string name, std::string value) {
  cmd_.env_set(std::move(name), std::move(value));
  return *this;
}

PtyCommand& PtyCommand::env_remove(std::string_view name) {
  cmd_.env_remove(name);
  return *this;
}

std::optional<std::string> PtyCommand::env_get(std::string_view name) const {
  return cmd_.env_get(name);
}

// ------------------------------------------------------------------ spawn

Result<PtyChild> spawn_on_pty(const PtyCommand& command, const Fd& slave) {
  if (!slave.valid()) return os_error(EBADF);
  // dup2 onto the same number would keep close-on-exec set on a slave that
  // sits on a standard stream's number; a copy above them avoids that.
  Fd moved;
  int slave_fd = slave.get();
  if (slave_fd <= STDERR_FILENO) {
    const int fd = ::fcntl(slave_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fd < 0) return os_error(errno);
    moved.reset(fd);
    slave_fd = fd;
  }

  Command cmd = command.cmd_;
  if (auto folder = start_folder(command)) cmd.current_dir(std::move(*folder));
  if (!command.args_.empty()) {
    cmd.arg0(command.args_.front());
    cmd.args(std::vector<std::string>(command.args_.begin() + 1, command.args_.end()));
  }
  cmd.pre_exec([slave_fd] { return become_terminal_session(slave_fd); });

  auto child = cmd.spawn();
  if (!child) return child.failure();
  return PtyChild(std::move(*child));
}

// ------------------------------------------------------------------ PtyChild

Result<std::optional<ExitStatus>> PtyChild::try_wait() {
  if (handed_off_) return Error{"the program was killed and is being collected"};
  return child_.try_wait();
}

Result<bool> PtyChild::hang_up_then_kill() {
  if (handed_off_) return false;  // killed before: nothing of ours left to signal
  auto status = child_.try_wait();
  if (!status) return status.failure();
  if (*status) return false;  // reaped: the pid is no longer ours to signal

  if (::kill(child_.pid(), SIGHUP) != 0) return os_error(errno);
  constexpr int looks = 5;
  for (int look = 0; look < looks; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = child_.try_wait();
    if (!status) return status.failure();
    if (*status) return false;
  }
  // Not yet reaped, so the pid is still this child's (a zombie at worst).
  if (::kill(child_.pid(), SIGKILL) != 0) return os_error(errno);
  return true;
}

Result<void> PtyChild::kill() {
  auto killed = hang_up_then_kill();
  if (!killed) return killed.failure();
  if (!*killed) return {};
  // The caller may be in a hurry: the exit is collected by a thread of its own
  // rather than waited for here.
  handed_off_ = true;
  std::thread([child = std::move(child_)]() mutable { (void)child.wait(); }).detach();
  return {};
}

void kill_in_background(PtyChild child, std::function<void()> sent) {
  // std::function wants a copyable task; the child travels in a shared box.
  auto box = std::make_shared<PtyChild>(std::move(child));
  TaskRuntime::global().spawn_blocking([box, sent = std::move(sent)] {
    auto killed = box->hang_up_then_kill();
    if (sent) sent();
    // Already on a thread that may wait: the exit is collected right here.
    if (killed.ok() && *killed) (void)box->child_.wait();
  });
}

}  // namespace zorva::platform
