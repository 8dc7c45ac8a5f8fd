// Pseudo-terminals: open a master/slave pair of a given size, start a program
// on the slave as the leader of its own session, then talk to it through the
// master (a cloned reader, one writer) and end it with a hang-up that turns
// into a kill when ignored.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace zorva::platform {

class PtyWriter;
class PtyChild;
class PtyCommand;
struct PtyPair;

// The master end. Holding it holds the terminal open: the program on the
// slave sees a hang-up only once every copy of the master is closed.
class PtyMaster {
 public:
  PtyMaster(PtyMaster&&) noexcept = default;
  PtyMaster& operator=(PtyMaster&&) noexcept = default;
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  int fd() const { return fd_.get(); }

  // New size in character cells (pixel sizes stay 0); the kernel tells the
  // terminal's foreground process group with SIGWINCH.
  Result<void> resize(std::uint16_t rows, std::uint16_t cols);

  // A descriptor of its own for reading the program's output (see pty_read).
  Result<Fd> clone_reader() const;

  // The one writer of this master; a second call fails.
  Result<PtyWriter> take_writer();

 private:
  friend Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols);
  explicit PtyMaster(Fd fd) : fd_(std::move(fd)) {}

  Fd fd_;
  bool writer_taken_ = false;
};

// The writing side of a master end: what is typed goes in here.
class PtyWriter {
 public:
  PtyWriter(PtyWriter&&) noexcept = default;
  PtyWriter& operator=(PtyWriter&&) noexcept = default;
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  // Writes every byte, however many writes that takes. Waits while the
  // terminal's input buffer is full, that is until the program reads: never
  // call it while holding a lock that the reader of the output needs. Fails
  // with "Input/output error" once no slave descriptor is open any more
  // (the program and all it started have gone), rather than wait for ever.
  Result<void> write_all(std::string_view bytes);
  // The same, but gives up (with `stopped_text`) once `stop` is set, looking at it
  // at least every 100 ms while the program does not read.
  Result<void> write_all(std::string_view bytes, const std::atomic<bool>& stop,
                         const char* stopped_text);

  // Nothing is buffered on our side, so there is nothing to push; this does
  // not wait for the program to consume its input.
  Result<void> flush();

  int fd() const { return fd_.get(); }

 private:
  friend class PtyMaster;
  explicit PtyWriter(Fd fd) : fd_(std::move(fd)) {}

  Fd fd_;
};

struct PtyPair {
  PtyMaster master;
  Fd slave;
};

// Opens a pseudo-terminal pair of `rows` by `cols` cells. Both ends are
// close-on-exec, and the slave is not made our controlling terminal. The
// master is non-blocking (readers and writers share that flag, so it is set
// once for all): read it through pty_read and write it through a PtyWriter,
// which both wait as a blocking descriptor would. The
// terminal is marked as carrying UTF-8, so line editing in the kernel erases
// whole characters.
Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols);

// A program to run on a terminal. The environment starts as a copy of ours,
// taken at construction; when ours has no SHELL, the command gets the login
// shell of the user's password-database entry as SHELL.
class PtyCommand {
 public:
  explicit PtyCommand(std::string program);

  // The whole argument list, argv[0] first. Left empty, the program is
  // started with its own name as the only argument.
  PtyCommand& args(std::vector<std::string> all);
  // Where the program starts. When this is not an existing folder it starts
  // in the home folder instead: HOME of the command's environment, else the
  // password database's home, else "/".
  PtyCommand& current_dir(std::string folder);

  PtyCommand& env_set(std::string name, std::string value);
  PtyCommand& env_remove(std::string_view name);
  std::optional<std::string> env_get(std::string_view name) const;

  const std::string& program() const { return cmd_.program(); }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::string>& working_dir() const { return cmd_.working_dir(); }
  const std::vector<std::pair<std::string, std::string>>& env() const { return cmd_.env(); }

 private:
  friend Result<PtyChild> spawn_on_pty(const PtyCommand& command, const Fd& slave);

  Command cmd_;
  std::vector<std::string> args_;
};

// A program started on a terminal. Releasing it neither kills nor waits.
class PtyChild {
 public:
  PtyChild(PtyChild&&) noexcept = default;
  PtyChild& operator=(PtyChild&&) noexcept = default;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  ~PtyChild() = default;

  pid_t pid() const { return child_.pid(); }

  // Does not block: the exit status once the program has ended (reaping it;
  // the status is remembered), nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();

  // Sends SIGHUP, then looks up to five times whether the program has ended,
  // 50 ms apart starting at once, and sends SIGKILL when it still runs after the
  // fifth look (a thread of its own then collects it); so a kill takes about
  // 200 ms at most.
  // After the program has been reaped its pid may belong to someone else:
  // then nothing is sent and the call succeeds.
  Result<void> kill();

 private:
  friend Result<PtyChild> spawn_on_pty(const PtyCommand& command, const Fd& slave);
  friend void kill_in_background(PtyChild child, std::function<void()> sent);
  explicit PtyChild(Child child) : child_(std::move(child)) {}
  // The hang-up, the looks and the kill of kill(); true when the kill signal
  // was sent and the exit is still to be collected.
  Result<bool> hang_up_then_kill();
  bool handed_off_ = false;  // killed; a reaper thread owns the process now

  Child child_;
};

// Starts `command` on the terminal whose slave end is `slave`: the program
// leads a new session with the slave as its controlling terminal and as its
// standard input, output and error; it inherits no other descriptor, and
// every signal has its default disposition and none is blocked. A program
// name without '/' is looked up along PATH of the command's environment, here
// before the start. When the program cannot be started (not found, not
// executable, a folder, an empty name) the error is the system's text for it
// ("No such file or directory", "Permission denied") and no child is left.
// The caller should close its slave afterwards, or the end of the program's
// output is never seen on the master.
Result<PtyChild> spawn_on_pty(const PtyCommand& command, const Fd& slave);

// Ends the program as kill() does, but on the run time's blocking pool, and
// collects it there: neither the main loop nor a lock the caller holds waits
// through the looks between the hang-up and the kill. `sent`, when given, runs
// on that thread once the program has ended or been sent the kill signal.
void kill_in_background(PtyChild child, std::function<void()> sent = {});

// Reads up to buf.size() bytes of output from a reader of the master end,
// waiting until there is some. 0 means the end of the output: on Linux a
// master read fails with EIO once no slave descriptor is open any more,
// which is how the end shows.
Result<std::size_t> pty_read(const Fd& reader, std::span<char> buf);
// The same, and 0 as well once `stop` is set (looked at every `look_ms` while no
// output comes): a background job that keeps the terminal open after its shell has
// gone must not keep the reader, and its descriptor, for ever.
Result<std::size_t> pty_read(const Fd& reader, std::span<char> buf, const std::atomic<bool>& stop,
                             int look_ms);

}  // namespace zorva::platform
