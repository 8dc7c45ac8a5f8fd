#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/descriptors.hpp"

extern char** environ;

namespace zorva::platform {

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

// ------------------------------------------------------------------ Child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return os_error(ECHILD);
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == pid_) {
      status_.emplace(st);
      return status_;
    }
    if (errno != EINTR) return os_error(errno);
  }
}

Result<ExitStatus> Child::wait() {
  stdin_.reset();
  if (status_) return *status_;
  if (pid_ <= 0) return os_error(ECHILD);
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) {
      status_.emplace(st);
      return *status_;
    }
    if (errno != EINTR) return os_error(errno);
  }
}

Result<void> Child::kill() {
  if (status_) return {};  // reaped: the pid is no longer ours to signal
  if (pid_ <= 0) return os_error(ESRCH);
  if (::kill(pid_, SIGKILL) != 0) return os_error(errno);
  return {};
}

Result<void> wait_until_exited(pid_t pid) {
  if (pid <= 0) return os_error(ECHILD);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return {};
    if (errno != EINTR) return os_error(errno);
  }
}

Result<Fd> open_pidfd(const Child& child) {
  if (child.collected() || child.pid() <= 0) return os_error(ESRCH);
  const long fd = ::syscall(SYS_pidfd_open, child.pid(), 0);
  if (fd < 0) return os_error(errno);
  // pidfds are made close-on-exec by the kernel.
  return Fd(static_cast<int>(fd));
}

bool wait_pidfd(const Fd& pidfd, int timeout_ms) {
  pollfd p{pidfd.get(), POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// ------------------------------------------------------------------ Command

Command::Command(std::string program) : program_(std::move(program)) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const auto name = entry.substr(0, eq);
    if (!env_get(name)) env_.emplace_back(name, entry.substr(eq + 1));
  }
}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::arg0(std::string value) {
  argv0_ = std::move(value);
  return *this;
}

Command& Command::current_dir(std::string folder) {
  cwd_ = std::move(folder);
  return *this;
}

Command& Command::env_set(std::string name, std::string value) {
  for (auto& [n, v] : env_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string_view name) {
  std::erase_if(env_, [&](const auto& kv) { return kv.first == name; });
  return *this;
}

Command& Command::env_clear() {
  env_.clear();
  return *this;
}

std::optional<std::string> Command::env_get(std::string_view name) const {
  for (const auto& [n, v] : env_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

Command& Command::pre_exec(std::function<int()> step) {
  pre_exec_.push_back(std::move(step));
  return *this;
}

Command& Command::set_stdin(Stdio how) {
  stdin_ = how;
  return *this;
}

Command& Command::set_stdout(Stdio how) {
  stdout_ = how;
  return *this;
}

Command& Command::set_stderr(Stdio how) {
  stderr_ = how;
  return *this;
}

namespace {

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// execvp's search, done before fork so the child has nothing to allocate.
// Like execvp, an entry that exists but may not be executed is remembered
// and used when nothing better turns up, so the start fails with
// "Permission denied" rather than "No such file or directory".
Result<std::string> find_program(const std::string& name, std::optional<std::string> path,
                                 bool changes_dir) {
  if (name.empty()) return os_error(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  if (!path) {
    char buf[PATH_MAX];
    const size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
    path = (n > 0 && n <= sizeof buf) ? std::string(buf) : std::string("/bin:/usr/bin");
  }
  std::optional<std::string> not_executable;
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    const auto entry = rest.substr(0, colon);
    std::string candidate = (entry.empty() ? std::string(".") : std::string(entry)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // The child changes folder before exec; pin a relative hit to ours.
      if (changes_dir && candidate[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) candidate = std::string(cwd) + "/" + candidate;
      }
      if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
      if (!not_executable) not_executable = candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (not_executable) return *not_executable;
  return os_error(ENOENT);
}

// The child's ends must not sit on 0, 1 or 2 (possible when our own standard
// streams are closed), or setting up one stream could overwrite another.
Result<Fd> above_stdio(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return os_error(errno);
  return Fd(moved);
}

// One standard stream: our end (for Piped) and the child's end (Null, Piped).
struct StreamEnds {
  Fd ours;
  Fd theirs;
};

Result<StreamEnds> open_stream(Stdio how, bool child_reads) {
  StreamEnds ends;
  if (how == Stdio::Null) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    ends.theirs.reset(fd);
  } else if (how == Stdio::Piped) {
    auto pipe = make_pipe();
    if (!pipe) return pipe.failure();
    ends.ours = child_reads ? std::move(pipe->write) : std::move(pipe->read);
    ends.theirs = child_reads ? std::move(pipe->read) : std::move(pipe->write);
  } else {
    return ends;
  }
  auto moved = above_stdio(std::move(ends.theirs));
  if (!moved) return moved.failure();
  ends.theirs = std::move(*moved);
  return ends;
}

std::vector<char*> c_strings(std::vector<std::string>& storage) {
  std::vector<char*> out;
  out.reserve(storage.size() + 1);
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything below runs in the forked child: async-signal-safe calls only.
[[noreturn]] void child_fail(int error_fd) {
  const int err = errno;
  ssize_t ignored = ::write(error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Result<Child> Command::spawn() const {
  if (has_nul(program_) || (cwd_ && has_nul(*cwd_)) || (argv0_ && has_nul(*argv0_)))
    return make_error("nul byte found in provided data");
  std::vector<std::string> argv_storage{argv0_.value_or(program_)};
  for (const auto& a : args_) {
    if (has_nul(a)) return make_error("nul byte found in provided data");
    argv_storage.push_back(a);
  }
  std::vector<std::string> env_storage;
  env_storage.reserve(env_.size());
  for (const auto& [name, value] : env_) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return make_error("invalid environment variable name or value");
    env_storage.push_back(name + "=" + value);
  }
  auto path = find_program(program_, env_get("PATH"), cwd_.has_value());
  if (!path) return path.failure();

  auto in = open_stream(stdin_, true);
  if (!in) return in.failure();
  auto out = open_stream(stdout_, false);
  if (!out) return out.failure();
  auto err = open_stream(stderr_, false);
  if (!err) return err.failure();

  // Closed on a successful exec; carries errno when something in the child
  // fails, so that the caller gets an error instead of a child that dies.
  auto errors = make_pipe();
  if (!errors) return errors.failure();
  auto error_write = above_stdio(std::move(errors->write));
  if (!error_write) return error_write.failure();

  std::vector<char*> argv = c_strings(argv_storage);
  std::vector<char*> envp = c_strings(env_storage);
  const char* exe = path->c_str();
  const char* cwd = cwd_ ? cwd_->c_str() : nullptr;
  const int child_fds[3] = {in->theirs.get(), out->theirs.get(), err->theirs.get()};
  const int error_fd = error_write->get();

  const pid_t pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) {
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // A parent may ignore SIGPIPE to get EPIPE from its writes; an ignored
    // signal survives exec, and programs expect the default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // Our raised descriptor limit is ours: programs get the one we were given.
    restore_inherited_descriptor_limit();
    for (int target = 0; target < 3; ++target) {
      if (child_fds[target] >= 0 && ::dup2(child_fds[target], target) < 0) child_fail(error_fd);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(error_fd);
    for (const auto& step : pre_exec_) {
      if (const int e = step(); e != 0) {
        errno = e;
        child_fail(error_fd);
      }
    }
    ::execve(exe, argv.data(), envp.data());
    child_fail(error_fd);
  }

  error_write->reset();
  Child child(pid, std::move(in->ours), std::move(out->ours), std::move(err->ours));
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(errors->read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return child;  // exec closed the pipe: the program runs
  if (n < 0) {
    // We cannot tell how the start went; leave no half-started child behind.
    child_errno = errno;
    (void)child.kill();
  } else if (n != static_cast<ssize_t>(sizeof child_errno)) {
    child_errno = EIO;
  }
  // The child failed before exec and has exited (or was just killed).
  (void)child.wait();
  return os_error(child_errno);
}

}  // namespace zorva::platform
