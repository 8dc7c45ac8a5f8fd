// Child processes, tested with real programs from the base system
// (sh, cat, sleep, env, grep, pwd).
#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/line_reader.hpp"
#include "test_support.hpp"

namespace zorva::platform {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using zorva::testing::TempDir;

// Reads until the reader reports the end, an ok result holding no line. A read error is recorded
// as a failure, and the lines read so far are returned.
Lines read_lines(Fd fd) {
  Lines lines;
  LineReader reader(std::move(fd));
  for (;;) {
    auto line = reader.read_line();
    if (!line.ok()) {
      ADD_FAILURE() << line.error();
      return lines;
    }
    if (!*line) return lines;
    lines.push_back(**line);
  }
}

// The child's output lines and exit code. The code stays empty if spawn or wait failed, or if the
// child ended by a signal.
struct Ran {
  Lines out;
  std::optional<int> code;
};

// Starts `cmd` with standard output piped, reads it to the end, waits.
Ran run(Command cmd) {
  cmd.set_stdout(Stdio::Piped);
  auto child = cmd.spawn();
  if (!child.ok()) {
    ADD_FAILURE() << cmd.program() << ": " << child.error();
    return {};
  }
  Ran ran;
  // Output is read to the end before waiting, so a child that fills the pipe cannot block while we
  // wait for it.
  ran.out = read_lines(child->take_stdout());
  auto status = child->wait();
  EXPECT_TRUE(status.ok());
  if (status.ok()) ran.code = status->code();
  return ran;
}

// Arguments added after the script become $0, $1 and so on, which is why ArgumentsArriveUnsplit
// passes "zero" first.
Command sh(const std::string& script) {
  Command cmd("sh");
  cmd.arg("-c").arg(script);
  return cmd;
}

// Covers absolute paths, a shell exit and a bare name found on PATH. None of them ends by a
// signal, and success means exactly code 0.
TEST(ChildProcess, ExitCodes) {
  struct Case {
    Command cmd;
    int code;
  } cases[] = {{Command("/bin/true"), 0},
               {Command("/bin/false"), 1},
               {sh("exit 7"), 7},
               {Command("true"), 0}};
  for (auto& c : cases) {
    auto child = c.cmd.spawn();
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_GT(child->pid(), 0);
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->code(), c.code) << c.cmd.program();
    EXPECT_EQ(status->signal(), std::nullopt);
    EXPECT_EQ(status->success(), c.code == 0);
  }
}

TEST(ChildProcess, ArgumentsArriveUnsplit) {
  Command cmd = sh("for a in \"$@\"; do echo \"[$a]\"; done");
  // "zero" fills $0, so "$@" holds the other four. Each argument arrives as one word: the space
  // stays inside, the empty argument survives, and * and $HOME are not expanded.
  cmd.arg("zero").args({"one two", "", "*", "$HOME"});
  EXPECT_EQ(run(cmd).out, (Lines{"[one two]", "[]", "[*]", "[$HOME]"}));
}

TEST(ChildProcess, EnvironmentIsCopiedAtConstructionAndEdited) {
  ::setenv("ZORVA_TEST_BEFORE", "from parent", 1);
  Command cmd =
      sh("echo "
         "\"${ZORVA_TEST_BEFORE-unset}|${ZORVA_TEST_X-unset}|${ZORVA_TEST_AFTER-unset}|${HOME-"
         "unset}\"");
  ::setenv("ZORVA_TEST_AFTER", "too late", 1);
  // The environment was copied when cmd was built, so BEFORE is seen and AFTER, set later, is not.
  // The second env_set overwrites the first, and env_remove leaves HOME unset in the child.
  cmd.env_set("ZORVA_TEST_X", "first").env_set("ZORVA_TEST_X", "hola mundo").env_remove("HOME");
  EXPECT_EQ(cmd.env_get("ZORVA_TEST_X"), "hola mundo");
  EXPECT_EQ(cmd.env_get("HOME"), std::nullopt);
  EXPECT_EQ(run(cmd).out, (Lines{"from parent|hola mundo|unset|unset"}));

  ::unsetenv("ZORVA_TEST_BEFORE");
  ::unsetenv("ZORVA_TEST_AFTER");
}

TEST(ChildProcess, ClearedEnvironmentStillFindsSystemPrograms) {
  // Without PATH the search falls back to the system's default path.
  Command cmd("env");
  // Only the two variables set remain, including one with an empty value, and env prints them in
  // the order they were set.
  cmd.env_clear().env_set("ONLY", "1").env_set("EMPTY", "");
  EXPECT_EQ(cmd.env().size(), 2u);
  EXPECT_EQ(run(cmd).out, (Lines{"ONLY=1", "EMPTY="}));
}

TEST(ChildProcess, ProgramLookupAlongPath) {
  TempDir first, second;
  // first holds a copy without execute permission and second an executable one, both named alike.
  first.write("zorva-hello", "#!/bin/sh\necho first\n",
              fs::perms::owner_read | fs::perms::owner_write);
  second.write("zorva-hello", "#!/bin/sh\necho second\n", fs::perms::owner_all);

  // The executable entry wins over an earlier one that may not be executed.
  Command found("zorva-hello");
  found.env_set("PATH", first.path.string() + ":" + second.path.string());
  EXPECT_EQ(run(found).out, (Lines{"second"}));

  // Only a non-executable one: the start fails the way exec fails.
  Command denied("zorva-hello");
  // The only candidate cannot be executed, so the start fails with "Permission denied" rather than
  // "not found".
  denied.env_set("PATH", "/nonexistent:" + first.path.string());
  auto child = denied.spawn();
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "Permission denied");

  // The search uses the command's PATH, not ours.
  Command missing("sh");
  // A PATH holding only first has no sh, so the start fails even though sh is on the test's own
  // PATH.
  missing.env_set("PATH", first.path.string());
  child = missing.spawn();
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory");
}

// Each failure reports the system's error text: a missing path, a name not found, an empty name, a
// file without execute permission, a folder, a missing working folder, and a pre_exec step
// returning EPERM, whose number comes back as the reason.
TEST(ChildProcess, StartFailuresCarryTheSystemText) {
  TempDir dir;
  const auto plain = dir.write("not-executable", "#!/bin/sh\necho no\n",
                               fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    Command cmd;
    const char* error;
  } cases[] = {
      {Command("/nonexistent/zorva-nothing"), "No such file or directory"},
      {Command("zorva-no-such-program-anywhere"), "No such file or directory"},
      {Command(""), "No such file or directory"},
      {Command(plain.string()), "Permission denied"},
      {Command(dir.path.string()), "Permission denied"},
      {Command("/bin/true").current_dir((dir.path / "missing").string()),
       "No such file or directory"},
      {Command("/bin/true").pre_exec([] { return EPERM; }), "Operation not permitted"},
  };
  for (auto& c : cases) {
    auto child = c.cmd.spawn();
    ASSERT_FALSE(child.ok()) << c.cmd.program();
    EXPECT_EQ(child.error(), c.error) << c.cmd.program();
  }
}

TEST(ChildProcess, WorkingFolder) {
  TempDir dir;
  Command cmd("/bin/pwd");
  // pwd -P prints the physical working folder, which must be the one current_dir set.
  cmd.arg("-P").current_dir(dir.path.string());
  EXPECT_EQ(run(cmd).out, (Lines{dir.path.string()}));

  // A program given with a '/' is found relative to that folder.
  dir.write("local-tool", "#!/bin/sh\necho local\n", fs::perms::owner_all);
  // The relative name resolves against current_dir, so the folder is entered before the program is
  // looked up.
  Command relative("./local-tool");
  relative.current_dir(dir.path.string());
  EXPECT_EQ(run(relative).out, (Lines{"local"}));
}

// Field 6 of /proc/<pid>/stat is the session id.
constexpr const char* kPrintSid = "cut -d' ' -f6 /proc/$$/stat";

TEST(ChildProcess, PreExecRunsInTheChild) {
  Command own_session = sh(kPrintSid);
  // setsid makes the child lead a new session, so the session id it prints equals its own pid. The
  // step returns 0 on success or errno on failure.
  own_session.pre_exec([] { return ::setsid() < 0 ? errno : 0; });
  own_session.set_stdout(Stdio::Piped);
  auto child = own_session.spawn();
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(read_lines(child->take_stdout()), (Lines{std::to_string(child->pid())}));
  ASSERT_TRUE(child->wait().ok());

  // Without the step the child stays in our session.
  EXPECT_EQ(run(sh(kPrintSid)).out, (Lines{std::to_string(::getsid(0))}));

  // Steps run in order, after the working folder is set: "sub" only exists
  // inside the folder the first step enters.
  TempDir dir;
  fs::create_directory(dir.path / "sub");
  Command ordered("/bin/pwd");
  ordered.arg("-P").current_dir("/");
  // current_dir("/") applies first, then this step, then the next. In any other order chdir("sub")
  // would be tried from "/" and the start would fail.
  ordered.pre_exec([d = dir.path.string()] { return ::chdir(d.c_str()) == 0 ? 0 : errno; });
  ordered.pre_exec([] { return ::chdir("sub") == 0 ? 0 : errno; });
  EXPECT_EQ(run(ordered).out, (Lines{(dir.path / "sub").string()}));
}

TEST(ChildProcess, PipedStandardStreams) {
  Command cmd("cat");
  cmd.set_stdin(Stdio::Piped).set_stdout(Stdio::Piped);
  auto child = cmd.spawn();
  ASSERT_TRUE(child.ok()) << child.error();
  Fd in = child->take_stdin();
  Fd out = child->take_stdout();
  ASSERT_TRUE(in.valid() && out.valid());
  EXPECT_FALSE(child->take_stdin().valid());   // taken once
  EXPECT_FALSE(child->take_stderr().valid());  // inherited: nothing to take
  // Our pipe ends carry close-on-exec, so other children started later do not keep cat's input
  // open.
  for (int fd : {in.get(), out.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

  // A CRLF, a multibyte character and no final newline: the line ends are dropped, and the
  // unterminated tail still comes back as the last line.
  const std::string text = "hola\r\nmundo ñ\nsin fin";
  ASSERT_EQ(::write(in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  in.reset();  // cat sees the end of its input
  EXPECT_EQ(read_lines(std::move(out)), (Lines{"hola", "mundo ñ", "sin fin"}));
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code(), 0);
}

// Gives the target of one of a process's descriptors. On error the error_code form returns an
// empty path instead of throwing.
std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
      .string();
}

TEST(ChildProcess, NullAndPipedStandardError) {
  Command sleeper("sleep");
  sleeper.arg("30").set_stdin(Stdio::Null).set_stdout(Stdio::Null).set_stderr(Stdio::Piped);
  auto child = sleeper.spawn();
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_FALSE(child->take_stdin().valid());
  EXPECT_FALSE(child->take_stdout().valid());
  Fd err = child->take_stderr();
  ASSERT_TRUE(err.valid());
  // Once spawn() returns the program runs with its final descriptors.
  EXPECT_EQ(fd_target(child->pid(), 0), "/dev/null");
  EXPECT_EQ(fd_target(child->pid(), 1), "/dev/null");
  // The child's standard error and our read end show the same pipe target.
  EXPECT_EQ(fd_target(child->pid(), 2), fd_target(::getpid(), err.get()));
  // Killed before the wait, which would otherwise last the whole 30 s sleep.
  ASSERT_TRUE(child->kill().ok());
  ASSERT_TRUE(child->wait().ok());

  // A null input reads as empty; standard error comes through its pipe.
  Command cmd = sh("cat; echo done >&2");
  cmd.set_stdin(Stdio::Null).set_stderr(Stdio::Piped);
  child = cmd.spawn();
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(read_lines(child->take_stderr()), (Lines{"done"}));
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code(), 0);
}

TEST(ChildProcess, WaitClosesOurStandardInputFirst) {
  Command cmd("cat");
  // The input pipe is never taken, so wait() itself must close our end for cat to see the end of
  // its input and exit 0.
  cmd.set_stdin(Stdio::Piped).set_stdout(Stdio::Null);
  auto child = cmd.spawn();
  ASSERT_TRUE(child.ok()) << child.error();
  auto status = child->wait();  // would hang if cat never saw the end of its input
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code(), 0);
}

TEST(ChildProcess, TryWaitBeforeAndAfterExit) {
  Command cmd = sh("read line; exit 3");
  cmd.set_stdin(Stdio::Piped);
  auto child = cmd.spawn();
  ASSERT_TRUE(child.ok()) << child.error();
  Fd in = child->take_stdin();

  // While the child waits for a line, try_wait is ok but holds no status. After the write, the
  // loop polls every 10 ms for up to 10 s.
  auto early = child->try_wait();
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_FALSE(early->has_value());

  ASSERT_EQ(::write(in.get(), "go\n", 3), 3);
  std::optional<ExitStatus> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!status && std::chrono::steady_clock::now() < deadline) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.ok()) << polled.error();
    status = *polled;
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 3);

  // The collected status is remembered by both kinds of wait.
  auto again = child->try_wait();
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->code(), 3);
  auto waited = child->wait();
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->code(), 3);
}

TEST(ChildProcess, KillEndsASleepingChild) {
  auto child = Command("sleep").arg("30").spawn();
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->kill().ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  // A killed child reports the signal and no exit code, and does not count as a success.
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_EQ(status->code(), std::nullopt);
  EXPECT_FALSE(status->success());
}

TEST(ChildProcess, KillAfterReapSendsNothing) {
  auto child = Command("/bin/true").spawn();
  ASSERT_TRUE(child.ok()) << child.error();
  // Waiting reaps the child, so its pid is free afterwards.
  ASSERT_TRUE(child->wait().ok());
  // The pid is free now, so a signal sent to it would fail with ESRCH;
  // kill() succeeding shows that it did not try.
  ASSERT_NE(::kill(child->pid(), 0), 0);
  EXPECT_TRUE(child->kill().ok());
}

TEST(ChildProcess, ReleasingTheHandleLeavesTheChildRunning) {
  pid_t pid = -1;
  {
    auto child = Command("sleep").arg("30").spawn();
    ASSERT_TRUE(child.ok()) << child.error();
    pid = child->pid();
    // The handle is moved out of the result and both copies die at the closing brace, yet the
    // process must go on running.
    Child moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  // Gives a kill on destruction time to happen before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int st = 0;
  // WNOHANG returns 0 while the child runs. The test then kills and reaps it itself, so no process
  // is left behind.
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "the child should still run";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
}

// Reads a hex mask line such as "SigIgn:\t0000000000001000" of a child's
// /proc status.
unsigned long long signal_mask(const Lines& status, const std::string& key) {
  for (const auto& line : status) {
    // rfind at 0 tests the prefix. The text after "Key:" is parsed as hex, and stoull skips the
    // tab.
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << key << " missing";
  return 0;
}

// SIGPIPE is ignored and SIGUSR1 blocked in the test while grep reads its own status, then both
// are restored. Neither may show in the child, so spawn must reset ignored signals and the mask.
TEST(ChildProcess, ChildStartsWithDefaultSignalState) {
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  Command cmd("grep");
  cmd.args({"-E", "^Sig(Ign|Blk):", "/proc/self/status"});
  const Lines status = run(cmd).out;

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  // Signal n is bit n - 1 of the mask, so SIGPIPE, 13 on Linux, is bit 12.
  const auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(signal_mask(status, "SigIgn") & bit(SIGPIPE), 0u);
  EXPECT_EQ(signal_mask(status, "SigBlk") & bit(SIGUSR1), 0u);
}

}  // namespace
}  // namespace zorva::platform
