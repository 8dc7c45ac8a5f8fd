// Child processes: a Command describes a program to start (arguments, working
// folder, environment, standard streams, steps to run in the child), and
// spawn() starts it as a Child that can be polled, waited for and killed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace zorva::platform {

// What a child's standard stream is connected to.
enum class Stdio {
  Inherit,  // the same stream as ours
  Null,     // /dev/null
  Piped,    // a pipe whose other end the Child hands out (take_stdin() ...)
};

// How a child ended, from the raw status of waitpid().
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}

  // The exit code when the child exited normally.
  std::optional<int> code() const;
  // The signal that ended the child, when one did.
  std::optional<int> signal() const;
  bool success() const { return code() == 0; }
  int raw() const { return raw_; }

 private:
  int raw_;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Releasing a Child neither kills nor waits for the process: it keeps
  // running detached, and stays a zombie after it exits until somebody waits
  // for its pid. Whoever starts a program and forgets it must hand the Child
  // to a waiter thread.
  ~Child() = default;

  pid_t pid() const { return pid_; }

  // The exit status when the child has exited (collecting it), nullopt while
  // it runs. Once collected, the status is remembered.
  Result<std::optional<ExitStatus>> try_wait();

  // Closes our end of the child's standard input, if still held, so that a
  // child reading it sees the end of its input, then waits for the exit.
  Result<ExitStatus> wait();

  // Whether the exit status has been collected (the pid is then no longer ours).
  bool collected() const { return status_.has_value(); }

  // Sends SIGKILL. Once the exit status has been collected the pid may belong
  // to another process, so then nothing is sent and the call succeeds.
  Result<void> kill();

  // Our ends of the pipes set up with Stdio::Piped; an empty Fd otherwise or
  // once taken.
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

 private:
  friend class Command;
  Child(pid_t pid, Fd in, Fd out, Fd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  pid_t pid_ = -1;  // -1 once moved from: never signalled or waited for
  std::optional<ExitStatus> status_;
  Fd stdin_, stdout_, stderr_;
};

// Blocks until our child `pid` has exited, without collecting it: the pid stays
// ours until whoever holds its Child collects it, so this may wait outside the
// lock that guards that Child. An error when `pid` is not a child of ours.
Result<void> wait_until_exited(pid_t pid);

// A descriptor that turns readable when the child exits (a pidfd), so that its
// exit can be waited for with poll() or a main loop instead of by polling the
// status. Only for a child not collected yet: its pid is then surely ours.
Result<Fd> open_pidfd(const Child& child);

// Waits until the process of the pidfd has exited, at most timeout_ms (negative:
// no limit); true when it has. Nothing is collected.
bool wait_pidfd(const Fd& pidfd, int timeout_ms);

class Command {
 public:
  // The environment starts as a copy of ours, taken now.
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  // What the program receives as argv[0]; the program name unless set. A
  // login shell, for one, is told so by an argv[0] that differs from its path.
  Command& arg0(std::string value);
  Command& current_dir(std::string folder);

  Command& env_set(std::string name, std::string value);
  Command& env_remove(std::string_view name);
  Command& env_clear();

  // Adds a step that runs in the child after fork, after the standard streams
  // and the working folder are set up and before the program is executed;
  // steps run in the order they were added. It returns 0 to go on, or an errno
  // value that makes spawn() fail with that error's text. The parent may have
  // other threads, so a step must stay within async-signal-safe calls
  // (setsid, setpgid, signal dispositions, dup2 ...): no allocation, no locks,
  // no stdio.
  Command& pre_exec(std::function<int()> step);

  Command& set_stdin(Stdio how);
  Command& set_stdout(Stdio how);
  Command& set_stderr(Stdio how);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::string>& argv0() const { return argv0_; }
  const std::optional<std::string>& working_dir() const { return cwd_; }
  // The environment the child will get, in order.
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  std::optional<std::string> env_get(std::string_view name) const;

  // Starts the program. A program name without '/' is looked up, here in the
  // parent, along PATH of the command's environment (the system's default
  // path when it has none), like execvp; a name with '/' is used as given
  // (relative to the working folder, when one is set). Scripts without a "#!"
  // line are not handed to /bin/sh. When the program cannot be started (not
  // found, not executable, bad working folder, a pre_exec step failing) the
  // error is the system's text for it ("No such file or directory",
  // "Permission denied"), and no child is left behind.
  Result<Child> spawn() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> argv0_;
  std::optional<std::string> cwd_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::function<int()>> pre_exec_;
  Stdio stdin_ = Stdio::Inherit;
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
};

}  // namespace zorva::platform
