// Pseudo-terminals, tested on real terminals with real bash (and sleep, stty,
// tty, wc from the base system).
#include "platform/pty.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace zorva::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr const char* kBash = "/bin/bash";

using zorva::testing::TempDir;

// Sets or unsets one variable of our own environment for the length of a
// test, and puts back what was there.
class EnvGuard {
 public:
  explicit EnvGuard(std::string name) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_)
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& value) { ::setenv(name_.c_str(), value.c_str(), 1); }
  void unset() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

std::optional<passwd> own_entry() {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) return std::nullopt;
  return *pw;
}

Lines split_lines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What came out of the terminal, carriage returns dropped (the terminal turns
// every "\n" into "\r\n"), and whether the output ended.
struct Output {
  std::string text;
  bool ended = false;
};

// Reads until `done` holds for what was read so far, or the output ends.
// Gives up with a failure after `limit`, so a broken facility cannot hang
// the test run.
Output read_until(const Fd& reader, const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = 10s) {
  Output out;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  while (!done(out.text)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{};
    p.fd = reader.get();
    p.events = POLLIN;
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready == 0) {
      ADD_FAILURE() << "no more output within " << limit.count() << " ms; so far:\n" << out.text;
      return out;
    }
    if (ready < 0) continue;  // EINTR
    auto n = pty_read(reader, buf);
    if (!n.ok()) {
      ADD_FAILURE() << "read failed: " << n.error();
      return out;
    }
    if (*n == 0) {
      out.ended = true;
      return out;
    }
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != '\r') out.text.push_back(buf[i]);
    }
  }
  return out;
}

Output read_to_end(const Fd& reader, std::chrono::milliseconds limit = 10s) {
  auto out = read_until(
      reader, [](const std::string&) { return false; }, limit);
  EXPECT_TRUE(out.ended) << "the output did not end";
  return out;
}

Output read_past(const Fd& reader, const std::string& marker) {
  return read_until(
      reader, [&](const std::string& text) { return text.find(marker) != std::string::npos; });
}

PtyCommand bash(const std::string& script) {
  PtyCommand cmd(kBash);
  cmd.args({"bash", "--noprofile", "--norc", "-c", script});
  // A script run with -c still reads the file BASH_ENV names: none of the machine's.
  cmd.env_remove("BASH_ENV").env_remove("ENV");
  return cmd;
}

// A program running on a fresh terminal. The slave end has been released,
// as the application does, so the output ends when the program goes.
struct Session {
  PtyMaster master;
  PtyChild child;
  Fd reader;
  std::string slave_path;  // the terminal's /dev/pts name, as we opened it

  Session(PtyMaster m, PtyChild c, Fd r, std::string path)
      : master(std::move(m)),
        child(std::move(c)),
        reader(std::move(r)),
        slave_path(std::move(path)) {}
  Session(Session&&) = default;
  // Each test leaves no process behind; after a reap this signals nothing.
  ~Session() {
    if (master.fd() >= 0) (void)child.kill();
  }
};

std::string fd_path(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

std::optional<Session> start(const PtyCommand& cmd, std::uint16_t rows = 24,
                             std::uint16_t cols = 80) {
  auto pair = open_pty(rows, cols);
  if (!pair.ok()) {
    ADD_FAILURE() << "open_pty: " << pair.error();
    return std::nullopt;
  }
  const std::string path = fd_path(pair->slave.get());
  auto child = spawn_on_pty(cmd, pair->slave);
  if (!child.ok()) {
    ADD_FAILURE() << "spawn_on_pty " << cmd.program() << ": " << child.error();
    return std::nullopt;
  }
  pair->slave.reset();
  auto reader = pair->master.clone_reader();
  if (!reader.ok()) {
    ADD_FAILURE() << "clone_reader: " << reader.error();
    (void)child->kill();
    return std::nullopt;
  }
  return Session(std::move(pair->master), std::move(*child), std::move(*reader), path);
}

// Polls try_wait until the child has ended, for at most `limit`.
std::optional<ExitStatus> wait_for_exit(PtyChild& child, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto status = child.try_wait();
    if (!status.ok()) {
      ADD_FAILURE() << "try_wait: " << status.error();
      return std::nullopt;
    }
    if (*status) return *status;
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the child did not end within " << limit.count() << " ms";
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kBash, X_OK), 0)
        << kBash << " is needed by the pseudo-terminal tests and is missing";
  }
};

TEST_F(PtyTest, ProgramSeesTheSizeTheTerminalWasOpenedWith) {
  const struct { std::uint16_t rows, cols; } sizes[] = {{4, 10}, {24, 80}, {30, 100}, {80, 24}};
  for (const auto& size : sizes) {
    auto s = start(bash("stty size"), size.rows, size.cols);
    ASSERT_TRUE(s);
    EXPECT_EQ(read_to_end(s->reader).text,
              std::to_string(size.rows) + " " + std::to_string(size.cols) + "\n");
  }
}

TEST_F(PtyTest, ResizeIsSeenByTheProgram) {
  auto s = start(bash("stty -echo; stty size; read -r line; stty size"), 24, 80);
  ASSERT_TRUE(s);
  read_past(s->reader, "24 80\n");
  ASSERT_TRUE(s->master.resize(30, 100).ok());
  auto writer = s->master.take_writer();
  ASSERT_TRUE(writer.ok()) << writer.error();
  ASSERT_TRUE(writer->write_all("\n").ok());
  EXPECT_EQ(read_to_end(s->reader).text, "30 100\n");
}

TEST_F(PtyTest, EndsAreCloseOnExecAndTheTerminalCarriesUtf8) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_TRUE(close_on_exec(pair->master.fd()));
  EXPECT_TRUE(close_on_exec(pair->slave.get()));
  EXPECT_TRUE(::isatty(pair->slave.get()));
  EXPECT_EQ(fd_path(pair->slave.get()).rfind("/dev/pts/", 0), 0u) << fd_path(pair->slave.get());

  struct termios mode {};
  ASSERT_EQ(::tcgetattr(pair->slave.get(), &mode), 0);
  EXPECT_NE(mode.c_iflag & IUTF8, 0u);

  auto reader = pair->master.clone_reader();
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_NE(reader->get(), pair->master.fd());
  EXPECT_TRUE(close_on_exec(reader->get()));

  auto writer = pair->master.take_writer();
  ASSERT_TRUE(writer.ok()) << writer.error();
  EXPECT_NE(writer->fd(), pair->master.fd());
  EXPECT_TRUE(close_on_exec(writer->fd()));
  ASSERT_TRUE(writer->flush().ok());

  auto again = pair->master.take_writer();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "the writer of this pseudo-terminal was already taken");
}

TEST_F(PtyTest, ProgramLeadsASessionWithTheTerminalAsControllingTerminal) {
  auto s =
      start(bash("tty; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; echo $$;"
                 // field 6 of /proc/<pid>/stat is the session id
                 "cut -d' ' -f6 /proc/$$/stat; read -r line"));
  ASSERT_TRUE(s);
  // While it still runs: the terminal's session is the child's.
  const auto lines = split_lines(read_until(s->reader, [](const std::string& text) {
                                   return split_lines(text).size() >= 6;
                                 }).text);
  EXPECT_EQ(::tcgetsid(s->master.fd()), s->child.pid());
  EXPECT_EQ(::getsid(s->child.pid()), s->child.pid());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("/dev/pts/", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0], s->slave_path);
  EXPECT_EQ(lines[1], s->slave_path);
  EXPECT_EQ(lines[2], s->slave_path);
  EXPECT_EQ(lines[3], s->slave_path);
  EXPECT_EQ(lines[4], std::to_string(s->child.pid()));
  EXPECT_EQ(lines[5], std::to_string(s->child.pid()));
}

TEST_F(PtyTest, ChildInheritsNoOtherDescriptorsAndDefaultSignals) {
  // A descriptor of ours that is not close-on-exec, an ignored SIGINT and a
  // blocked SIGUSR1: none of them may reach the program.
  const int leaked = ::dup(STDERR_FILENO);
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  sigset_t usr1, old_mask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  // The shell hands its descriptors and signals on to sleep, which opens
  // nothing of its own.
  auto s = start(bash("echo ready; exec sleep 30"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::close(leaked);
  ASSERT_TRUE(s);
  read_past(s->reader, "ready\n");

  const std::string proc = "/proc/" + std::to_string(s->child.pid());
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    std::string comm;
    std::getline(std::ifstream(proc + "/comm"), comm);
    if (comm == "sleep") break;
    ASSERT_LT(Clock::now(), deadline) << "the shell did not exec sleep";
    std::this_thread::sleep_for(10ms);
  }

  // sleep has the name as soon as its exec begins, before the kernel has closed
  // the close-on-exec descriptors, and its own start-up then opens and closes a few
  // files (the loader's cache, locale files) as descriptor 3. What was inherited
  // stays for good: wait for the table to settle at the three streams, and name
  // whatever is still open when it does not.
  const std::set<std::string> streams{"0", "1", "2"};
  std::map<std::string, std::string> fds;
  const auto settle = Clock::now() + 10s;
  for (;;) {
    fds.clear();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
      fds[entry.path().filename().string()] = fs::read_symlink(entry.path(), ec).string();
    }
    std::set<std::string> numbers;
    for (const auto& [fd, target] : fds) numbers.insert(fd);
    if (numbers == streams || Clock::now() >= settle) {
      std::string open;
      for (const auto& [fd, target] : fds) open += fd + " -> " + target + "\n";
      EXPECT_EQ(numbers, streams) << open;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }

  std::ifstream status(proc + "/status");
  std::string ignored, blocked;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) ignored = line;
    if (line.rfind("SigBlk:", 0) == 0) blocked = line;
  }
  EXPECT_EQ(ignored, "SigIgn:\t0000000000000000");
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
}

TEST_F(PtyTest, ArgumentListIsUsedAsGivenWithArgvZeroFirst) {
  const std::string script = "tr '\\0' '\\n' < /proc/$$/cmdline";
  PtyCommand cmd(kBash);
  cmd.args({"zorva-shell-name", "--noprofile", "--norc", "-c", script, "one two"});
  EXPECT_EQ(cmd.arguments().size(), 6u);
  auto s = start(cmd);
  ASSERT_TRUE(s);
  EXPECT_EQ(split_lines(read_to_end(s->reader).text),
            (Lines{"zorva-shell-name", "--noprofile", "--norc", "-c", script, "one two"}));
}

TEST_F(PtyTest, EnvironmentIsCopiedAtConstructionAndEditedByVariable) {
  EnvGuard keep("ZORVA_PTY_KEEP"), drop("ZORVA_PTY_DROP"), late("ZORVA_PTY_LATE"), term("TERM");
  keep.set("kept");
  drop.set("dropped");
  term.set("dumb");
  late.unset();

  auto cmd = bash(
      "echo \"[$TERM][${ZORVA_PTY_KEEP-unset}][${ZORVA_PTY_DROP-unset}][${ZORVA_PTY_NEW-unset}]"
      "[${ZORVA_PTY_LATE-unset}]\"");
  late.set("too late");
  cmd.env_set("TERM", "xterm-256color")
      .env_set("ZORVA_PTY_NEW", "first")
      .env_set("ZORVA_PTY_NEW", "hola mundo")
      .env_remove("ZORVA_PTY_DROP");
  EXPECT_EQ(cmd.env_get("TERM"), "xterm-256color");
  EXPECT_EQ(cmd.env_get("ZORVA_PTY_NEW"), "hola mundo");
  EXPECT_EQ(cmd.env_get("ZORVA_PTY_DROP"), std::nullopt);
  EXPECT_EQ(cmd.env_get("ZORVA_PTY_LATE"), std::nullopt);

  auto s = start(cmd);
  ASSERT_TRUE(s);
  EXPECT_EQ(read_to_end(s->reader).text, "[xterm-256color][kept][unset][hola mundo][unset]\n");
}

TEST_F(PtyTest, ShellComesFromThePasswordDatabaseOnlyWhenOursHasNone) {
  const auto entry = own_entry();
  ASSERT_TRUE(entry) << "no password-database entry for uid " << ::getuid();
  const std::string db_shell = *entry->pw_shell ? entry->pw_shell : "/bin/sh";

  const struct {
    std::optional<std::string> ours;
    std::string expected;
  } cases[] = {
      {std::nullopt, db_shell},
      {"/custom/zorva-shell", "/custom/zorva-shell"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EnvGuard shell("SHELL");
    if (c.ours)
      shell.set(*c.ours);
    else
      shell.unset();
    auto cmd = bash("echo \"[${SHELL-unset}]\"");
    EXPECT_EQ(cmd.env_get("SHELL"), c.expected) << c.ours.value_or("(unset)");
    auto s = start(cmd);
    ASSERT_TRUE(s);
    EXPECT_EQ(read_to_end(s->reader).text, "[" + c.expected + "]\n") << c.ours.value_or("(unset)");
  }
}

TEST_F(PtyTest, ProgramWithoutSlashIsLookedUpInTheCommandsPath) {
  TempDir dir;
  dir.write("zorva-pty-probe", "#!/bin/sh\necho \"probe ran: $1\"\n", fs::perms::owner_all);

  PtyCommand found("zorva-pty-probe");
  found.args({"zorva-pty-probe", "hello"}).env_set("PATH", dir.path.string() + ":/usr/bin:/bin");
  auto s = start(found);
  ASSERT_TRUE(s);
  EXPECT_EQ(read_to_end(s->reader).text, "probe ran: hello\n");

  // Our own PATH does not count.
  EnvGuard path("PATH");
  path.set(dir.path.string() + ":/usr/bin:/bin");
  PtyCommand missing("zorva-pty-probe");
  missing.env_set("PATH", "/usr/bin:/bin");
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair.ok()) << pair.error();
  auto child = spawn_on_pty(missing, pair->slave);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST_F(PtyTest, WorkingFolderFallsBackToHome) {
  TempDir dir;
  fs::create_directory(dir.path / "project");
  fs::create_directory(dir.path / "home");
  const auto file = dir.write("a-file", "", fs::perms::owner_read);
  const auto entry = own_entry();
  ASSERT_TRUE(entry);
  const std::string db_home =
      fs::is_directory(entry->pw_dir) ? fs::canonical(entry->pw_dir).string() : std::string("/");

  const std::string project = (dir.path / "project").string();
  const std::string home = (dir.path / "home").string();
  const std::string missing = (dir.path / "missing").string();
  const struct {
    std::string cwd;
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {project, home, project},         {missing, home, home},       {file.string(), home, home},
      {missing, std::nullopt, db_home}, {missing, missing, db_home},
  };
  for (const auto& c : cases) {
    auto cmd = bash("pwd -P");
    cmd.current_dir(c.cwd);
    if (c.home)
      cmd.env_set("HOME", *c.home);
    else
      cmd.env_remove("HOME");
    auto s = start(cmd);
    ASSERT_TRUE(s);
    EXPECT_EQ(read_to_end(s->reader).text, c.expected + "\n")
        << "folder " << c.cwd << ", HOME " << c.home.value_or("(unset)");
  }
}

TEST_F(PtyTest, FailedStartIsAnErrorWithTheSystemText) {
  TempDir dir;
  const auto plain = dir.write("not-executable", "#!/bin/sh\necho no\n",
                               fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    std::string program;
    const char* error;
  } cases[] = {
      {"/nonexistent/zorva-nothing", "No such file or directory"},
      {"zorva-no-such-program-anywhere", "No such file or directory"},
      {"", "No such file or directory"},
      {plain.string(), "Permission denied"},
      {dir.path.string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair.ok()) << pair.error();
    PtyCommand cmd(c.program);
    cmd.args({c.program, "-c", "echo started"});
    auto child = spawn_on_pty(cmd, pair->slave);
    if (child.ok()) {
      (void)child->kill();
      ADD_FAILURE() << "'" << c.program << "' started";
      continue;
    }
    EXPECT_EQ(child.error(), c.error) << "'" << c.program << "'";
    // Nothing runs on the terminal: with our slave gone, its output has ended.
    pair->slave.reset();
    auto reader = pair->master.clone_reader();
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(read_to_end(*reader).text, "") << "'" << c.program << "'";
  }
}

TEST_F(PtyTest, TryWaitBeforeAndAfterExit) {
  auto s = start(bash("stty -echo; echo ready; read -r line; exit 3"));
  ASSERT_TRUE(s);
  read_past(s->reader, "ready\n");
  auto running = s->child.try_wait();
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_EQ(*running, std::nullopt);

  auto writer = s->master.take_writer();
  ASSERT_TRUE(writer.ok()) << writer.error();
  ASSERT_TRUE(writer->write_all("go\n").ok());
  read_to_end(s->reader);
  auto status = wait_for_exit(s->child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 3);

  // Reaped once; the status stays.
  auto again = s->child.try_wait();
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->code(), 3);
}

// GCC takes the session replaced in place below for one that may be read unset.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST_F(PtyTest, KillHangsUpAndKillsWhatIgnoresTheHangUp) {
  // Which signal ends a program says what kill() sent: the hang-up first, as the
  // two that die of it show, and the kill only for one that outlives it. How
  // long that takes is no matter for a test (the bound only keeps a broken kill
  // from hanging the run).
  PtyCommand interactive(kBash);
  interactive.args({"bash", "--noprofile", "--norc", "-i"}).env_set("PS1", "ready$ ");
  const struct {
    const char* name;
    PtyCommand cmd;
    const char* ready;
    bool outlives_hang_up;
  } cases[] = {
      {"honours", bash("echo ready; read -r line"), "ready\n", false},
      {"interactive", interactive, "ready$ ", false},
      {"ignores", bash("trap '' HUP; echo ready; read -r line"), "ready\n", true},
  };
  for (const auto& c : cases) {
    auto s = start(c.cmd);
    ASSERT_TRUE(s);
    read_past(s->reader, c.ready);
    pid_t pid = s->child.pid();
    auto before = Clock::now();
    auto killed = s->child.kill();
    ASSERT_TRUE(killed.ok()) << c.name << ": " << killed.error();
    EXPECT_LT(Clock::now() - before, 10s) << c.name;
    // A machine too loaded for the shell to end of the hang-up within kill()'s short
    // looks gets it killed instead: try such a case again (a kill that never waits
    // for the hang-up fails every try).
    for (int again = 0; again < 4 && !c.outlives_hang_up && !s->child.try_wait().ok(); ++again) {
      read_to_end(s->reader);
      auto fresh = start(c.cmd);
      ASSERT_TRUE(fresh);
      s.reset();
      s.emplace(std::move(*fresh));
      read_past(s->reader, c.ready);
      pid = s->child.pid();
      before = Clock::now();
      killed = s->child.kill();
      ASSERT_TRUE(killed.ok()) << c.name << ": " << killed.error();
    }

    if (!c.outlives_hang_up) {
      // It ended of the hang-up within the looks: try_wait hands back how.
      auto status = s->child.try_wait();
      ASSERT_TRUE(status.ok()) << status.error();
      ASSERT_TRUE(*status) << c.name << ": not reaped by kill()";
      EXPECT_EQ((*status)->signal(), SIGHUP) << c.name;
    } else {
      // Killed: a thread of its own collects it, so it soon leaves the process
      // table (nothing else would end it).
      const auto limit = Clock::now() + 10s;
      while (::kill(pid, 0) == 0 && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_NE(::kill(pid, 0), 0) << c.name << ": never collected";
      EXPECT_TRUE(s->child.kill().ok()) << c.name << ": a second kill signals nothing";
    }
    read_to_end(s->reader);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(PtyTest, KillAfterTheChildWasReapedSignalsNothing) {
  auto s = start(bash("exit 5"));
  ASSERT_TRUE(s);
  read_to_end(s->reader);
  auto status = wait_for_exit(s->child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 5);

  // A process of our own that would die of a stray SIGHUP or SIGKILL.
  auto sleeper = Command("sleep").arg("30").spawn();
  ASSERT_TRUE(sleeper.ok()) << sleeper.error();
  const auto killed = s->child.kill();
  EXPECT_TRUE(killed.ok()) << killed.error();
  std::this_thread::sleep_for(50ms);
  auto alive = sleeper->try_wait();
  ASSERT_TRUE(alive.ok()) << alive.error();
  EXPECT_EQ(*alive, std::nullopt) << "the sleeper was signalled";
  ASSERT_TRUE(sleeper->kill().ok());
  ASSERT_TRUE(sleeper->wait().ok());

  // The status of the reaped child is still its own.
  auto after = s->child.try_wait();
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_TRUE(*after);
  EXPECT_EQ((*after)->code(), 5);
}

TEST_F(PtyTest, KillOfAnEndedButUnreapedChildKeepsItsExitCode) {
  auto s = start(bash("exit 4"));
  ASSERT_TRUE(s);
  read_to_end(s->reader);
  ASSERT_TRUE(s->child.kill().ok());
  auto status = s->child.try_wait();
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_TRUE(*status);
  EXPECT_EQ((*status)->code(), 4);
}

TEST_F(PtyTest, LargeInputReachesTheProgramWhole) {
  // Far more than the terminal buffers, so write_all must wait for the
  // program to read, across many partial writes.
  auto s = start(bash("stty -echo; echo ready; wc -c"));
  ASSERT_TRUE(s);
  read_past(s->reader, "ready\n");
  auto writer = s->master.take_writer();
  ASSERT_TRUE(writer.ok()) << writer.error();

  // Lines of 64 bytes keep within the terminal's line length limit.
  std::string input;
  const std::string line = std::string(63, 'x') + "\n";
  while (input.size() < (1u << 20)) input += line;

  std::string output;
  std::thread drain([&] { output = read_to_end(s->reader, 60s).text; });
  const auto wrote = writer->write_all(input);
  const auto eof = writer->write_all("\x04");  // end of input at a line start
  drain.join();
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  ASSERT_TRUE(eof.ok()) << eof.error();
  EXPECT_EQ(output, std::to_string(input.size()) + "\n");
}

TEST_F(PtyTest, ReadingAfterExitGivesAllOutputThenTheEnd) {
  auto s = start(bash("for ((i = 1; i <= 3000; i++)); do echo \"line $i\"; done; exit 0"));
  ASSERT_TRUE(s);
  const auto out = read_to_end(s->reader);
  const auto lines = split_lines(out.text);
  ASSERT_EQ(lines.size(), 3000u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], "line " + std::to_string(i + 1));
  }
  // The end stays the end (EIO from the kernel every time).
  char buf[16];
  auto n = pty_read(s->reader, buf);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 0u);
  auto status = wait_for_exit(s->child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
}

TEST_F(PtyTest, WritingAfterTheProgramEndedFails) {
  auto s = start(bash("exit 0"));
  ASSERT_TRUE(s);
  read_to_end(s->reader);
  auto writer = s->master.take_writer();
  ASSERT_TRUE(writer.ok()) << writer.error();
  EXPECT_TRUE(writer->write_all("").ok());
  // No slave is open any more: nobody will ever read this.
  auto wrote = writer->write_all("anyone there?\n");
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error(), "Input/output error");
}

TEST_F(PtyTest, WriteWaitingForAProgramThatEndsFails) {
  // sleep never reads its input, so the write fills the terminal's buffers
  // and waits (in raw mode: a line-editing terminal drops what does not fit
  // in a line); the program's end must end the wait.
  auto s = start(bash("stty raw -echo; echo ready; exec sleep 30"));
  ASSERT_TRUE(s);
  read_past(s->reader, "ready\n");
  auto writer = s->master.take_writer();
  ASSERT_TRUE(writer.ok()) << writer.error();

  std::optional<Result<void>> wrote;
  std::atomic<bool> done{false};
  std::thread typing([&] {
    wrote.emplace(writer->write_all(std::string(1u << 20, 'x')));
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  const auto killed = s->child.kill();

  // A writer that missed the hang-up would wait for ever: after a while,
  // read its bytes off the terminal ourselves so the test ends as a failure.
  const auto deadline = Clock::now() + 10s;
  while (!done && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!done) {
    ADD_FAILURE() << "write_all still waits after the program ended";
    Fd slave(::open(s->slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    char buf[4096];
    while (slave && !done) {
      if (::read(slave.get(), buf, sizeof buf) <= 0) std::this_thread::sleep_for(1ms);
    }
  }
  typing.join();
  ASSERT_TRUE(killed.ok()) << killed.error();
  ASSERT_TRUE(wrote);
  ASSERT_FALSE(wrote->ok());
  EXPECT_EQ(wrote->error(), "Input/output error");
}

}  // namespace
}  // namespace zorva::platform
