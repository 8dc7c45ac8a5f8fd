#include "main/companion_server.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main/login_shell_probe.hpp"
#include "main/server_url.hpp"
#include "main/sidecar.hpp"
#include "platform/child_process.hpp"
#include "platform/line_reader.hpp"
#include "platform/url.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using zorva::find_node_in;
using zorva::find_server_address;
using zorva::parse_probe_output;

namespace {

using zorva::testing::ScopedEnv;
using zorva::testing::TempDir;

TEST(ProbeOutput, TextBetweenTheFirstTwoMarkers) {
  struct Case {
    const char* output;
    std::optional<std::string> expected;
  } cases[] = {
      {"__ZORVA_PATH__/usr/bin:/bin__ZORVA_PATH__", "/usr/bin:/bin"},
      {"Welcome!\nmotd\n__ZORVA_PATH__/a:/b__ZORVA_PATH__bye\n", "/a:/b"},
      {"__ZORVA_PATH__/a__ZORVA_PATH__/b__ZORVA_PATH__", "/a"},
      {"__ZORVA_PATH__/only-one-marker", std::nullopt},
      {"__ZORVA_PATH____ZORVA_PATH__", std::nullopt},
      {"no markers at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_probe_output(c.output), c.expected) << c.output;
}

TEST(FindNode, BesideTheExecutableFirstThenTheSearchPath) {
  TempDir t;
  fs::path exe_dir = t.path / "app";
  fs::create_directories(exe_dir);
  fs::path bin1 = t.path / "bin1", bin2 = t.path / "bin2";
  fs::create_directories(bin1);
  t.write("bin2/node", "#!/bin/sh\n", true);

  EXPECT_EQ(find_node_in(exe_dir, bin1.string() + ":" + bin2.string()), bin2 / "node");
  EXPECT_EQ(find_node_in(std::nullopt, bin2.string()), std::nullopt);

  // A directory named node is no run time.
  fs::create_directories(bin1 / "node");
  EXPECT_EQ(find_node_in(exe_dir, bin1.string() + ":" + bin2.string()), bin2 / "node");

  // zorva-node beside the executable wins, even when not executable.
  t.write("app/zorva-node", "not even a program");
  EXPECT_EQ(find_node_in(exe_dir, bin2.string()), exe_dir / "zorva-node");
}

TEST(FindNode, AnEmptyEntryMeansTheWorkingFolder) {
  TempDir t;
  t.write("node", "#!/bin/sh\n", true);
  fs::path exe_dir = t.path / "app";
  fs::create_directories(exe_dir);
  fs::path old = fs::current_path();
  fs::current_path(t.path);
  EXPECT_EQ(find_node_in(exe_dir, ":/nonexistent"), t.path / "node");
  EXPECT_EQ(find_node_in(exe_dir, "/nonexistent:"), t.path / "node");
  EXPECT_EQ(find_node_in(exe_dir, "/nonexistent"), std::nullopt);
  fs::current_path(old);
}

TEST(FindNode, TheStartRunsExactlyTheProgramFound) {
  // The found run time is what starts, never a fresh look along the path:
  // each case lays out files, finds Node with our working folder in `cwd`,
  // then starts the server command in another folder (as the launcher does,
  // in HOME) and tells which program ran, or the start's error.
  const std::string exec_node = "#!/bin/sh\necho \"ran $0\"\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> files;  // path under the root, executable
    std::string search_path;                          // "@" stands for the root
    std::optional<std::string> found;                 // under the root
    std::string outcome;                              // "ran <path under root>" or the error
  } cases[] = {
      {"empty entry, ./node not executable, a later node is",
       {{"cwd/node", false}, {"bin/node", true}},
       ":@/bin",
       "cwd/node",
       "Permission denied"},
      {"empty entry last",
       {{"cwd/node", false}, {"bin/node", true}},
       "@/nothing:",
       "cwd/node",
       "Permission denied"},
      {"empty entry with an executable ./node",
       {{"cwd/node", true}, {"bin/node", true}},
       "::@/bin",
       "cwd/node",
       "ran cwd/node"},
      {"a relative entry is taken from our folder, not the server's",
       {{"cwd/rel/node", true}, {"home/rel/node", true}},
       "rel",
       "cwd/rel/node",
       "ran cwd/rel/node"},
      {"the first node file wins even when it cannot run",
       {{"bin1/node", false}, {"bin2/node", true}},
       "@/bin1:@/bin2",
       "bin1/node",
       "Permission denied"},
      {"zorva-node beside the executable, not executable",
       {{"app/zorva-node", false}, {"bin/node", true}},
       "@/bin",
       "app/zorva-node",
       "Permission denied"},
      {"zorva-node beside the executable",
       {{"app/zorva-node", true}, {"bin/node", true}},
       "@/bin",
       "app/zorva-node",
       "ran app/zorva-node"},
      {"nothing found", {{"bin/other", true}}, "@/bin::", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::create_directories(t.path / "cwd");
    fs::create_directories(t.path / "home");
    fs::create_directories(t.path / "app");
    for (const auto& [file, exec] : c.files) t.write(file, exec_node, exec);
    std::string search_path = c.search_path;
    for (size_t at; (at = search_path.find('@')) != std::string::npos;)
      search_path.replace(at, 1, t.path.string());

    fs::path old = fs::current_path();
    fs::current_path(t.path / "cwd");
    auto node = find_node_in(t.path / "app", search_path);
    fs::current_path(old);  // the server starts from elsewhere all the same

    if (!c.found) {
      EXPECT_EQ(node, std::nullopt);
      continue;
    }
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(*node, t.path / *c.found);
    auto cmd = zorva::companion_server_command(*node, (t.path / "src").string(),
                                               (t.path / "home").string(), search_path);
    EXPECT_EQ(cmd.program(), (t.path / *c.found).string());
    EXPECT_EQ(cmd.env_get("PATH"), search_path);
    cmd.set_stdin(zorva::platform::Stdio::Null);
    auto child = cmd.spawn();
    if (!child) {
      EXPECT_EQ(child.error(), c.outcome);
      continue;
    }
    zorva::platform::LineReader out(child->take_stdout());
    auto line = out.read_line();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, "ran " + (t.path / c.outcome.substr(4)).string());
    (void)child->wait();
  }
}

TEST(ServerAddress, PatternAndUrlParsing) {
  struct Case {
    const char* line;
    std::optional<std::string> match;
    std::optional<std::string> url_or_error;  // the parsed address, or "!error"
  } cases[] = {
      {"http://127.0.0.1:4100/salas?ficha=abc", "http://127.0.0.1:4100/salas?ficha=abc",
       "http://127.0.0.1:4100/salas?ficha=abc"},
      {"ZORVA lista en http://127.0.0.1:4100/ (abre esto)", "http://127.0.0.1:4100/",
       "http://127.0.0.1:4100/"},
      {"listo:http://127.0.0.1:4100/x\tmás", "http://127.0.0.1:4100/x", "http://127.0.0.1:4100/x"},
      {"http://127.0.0.1:4100 no slash after the port", std::nullopt, std::nullopt},
      {"http://localhost:4100/", std::nullopt, std::nullopt},
      {"http://127.0.0.1:/x", std::nullopt, std::nullopt},
      {"first http://127.0.0.1:1 then http://127.0.0.1:4200/y", "http://127.0.0.1:4200/y",
       "http://127.0.0.1:4200/y"},
      {"at http://127.0.0.1:80/home", "http://127.0.0.1:80/home", "http://127.0.0.1/home"},
      {"http://127.0.0.1:99999/", "http://127.0.0.1:99999/", "!invalid port number"},
      // No-break space ends the address like any other white space.
      {"http://127.0.0.1:4100/a\u00a0b", "http://127.0.0.1:4100/a", "http://127.0.0.1:4100/a"},
      // Bytes that are not UTF-8 are not white space: they stay in the match
      // and the URL parser escapes them.
      {"\xFF\xFE http://127.0.0.1:4100/a\xFF"
       "b c",
       "http://127.0.0.1:4100/a\xFF"
       "b",
       "http://127.0.0.1:4100/a%FFb"},
      {"http://127.0.0.1:4100/x\xE2\x80 y", "http://127.0.0.1:4100/x\xE2\x80",
       "http://127.0.0.1:4100/x%E2%80"},
      {"http://127.0.0.1:4100/\xC2", "http://127.0.0.1:4100/\xC2", "http://127.0.0.1:4100/%C2"},
      {"http://127.0.0.1:4\xFF/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = find_server_address(c.line);
    ASSERT_EQ(m.has_value(), c.match.has_value()) << c.line;
    if (!m) continue;
    EXPECT_EQ(std::string(*m), *c.match) << c.line;
    auto url = zorva::platform::Url::parse(*m);
    if (c.url_or_error->front() == '!') {
      ASSERT_FALSE(url) << c.line;
      EXPECT_EQ("!" + url.error(), *c.url_or_error);
    } else {
      ASSERT_TRUE(url) << c.line << ": " << url.error();
      EXPECT_EQ(url->str(), *c.url_or_error);
    }
  }
}

// The launcher's wait for the address, on a real pipe, with a small cap so
// that long lines are cheap to write. What was copied must be the output
// itself, piece after piece.
struct AddressWait {
  std::string copied;
  std::string result;  // the address, or "!" and the failure text
};

AddressWait wait_for_address(const std::string& output, std::size_t cap) {
  auto pipe = zorva::platform::make_pipe();
  EXPECT_TRUE(pipe.ok());
  std::jthread writer([w = std::move(pipe->write), output] {
    (void)!::write(w.get(), output.data(), output.size());
  });
  zorva::platform::LineReader reader(std::move(pipe->read), cap);
  AddressWait got;
  auto url = zorva::read_server_address(reader, [&](const zorva::platform::LinePiece& p) {
    got.copied += p.bytes;
    if (p.last) got.copied += '\n';
  });
  got.result = url ? url->str() : "!" + url.error();
  return got;
}

TEST(ServerAddress, WaitTakesOnlyAWholeLineAndCopiesEverything) {
  const std::string closed = "!ZORVA se cerró antes de decir su dirección.";
  const std::string decoy = "http://127.0.0.1:9/decoy";
  const std::string filler(100, 'x');
  struct Case {
    const char* name;
    std::string output;
    std::string result;
    std::string copied;  // up to and with the address line
  } cases[] = {
      {"plain", "hola\nen http://127.0.0.1:4100/salas?ficha=a\nafter\n",
       "http://127.0.0.1:4100/salas?ficha=a", "hola\nen http://127.0.0.1:4100/salas?ficha=a\n"},
      {"a long line ending in an address is no address line",
       filler + " " + decoy + "\nhttp://127.0.0.1:4100/\n", "http://127.0.0.1:4100/",
       filler + " " + decoy + "\nhttp://127.0.0.1:4100/\n"},
      {"nor is one that begins with it", decoy + " " + filler + "\nhttp://127.0.0.1:4100/\n",
       "http://127.0.0.1:4100/", decoy + " " + filler + "\nhttp://127.0.0.1:4100/\n"},
      {"only long lines", filler + decoy + "\n" + decoy + filler, closed,
       filler + decoy + "\n" + decoy + filler + "\n"},
      {"a line that is not UTF-8 does not end the wait", "mal \xFF\xFE\nhttp://127.0.0.1:4100/\n",
       "http://127.0.0.1:4100/", "mal \xFF\xFE\nhttp://127.0.0.1:4100/\n"},
      {"nor does one that carries the address", "\xFF http://127.0.0.1:4100/a\r\n",
       "http://127.0.0.1:4100/a", "\xFF http://127.0.0.1:4100/a\n"},
      {"last line without a line end", "hola\nhttp://127.0.0.1:4100/", "http://127.0.0.1:4100/",
       "hola\nhttp://127.0.0.1:4100/\n"},
      {"end of output first", "hola\nadiós\n", closed, "hola\nadiós\n"},
      {"nothing at all", "", closed, ""},
      {"an address that is not a URL", "http://127.0.0.1:99999/\nmore\n", "!invalid port number",
       "http://127.0.0.1:99999/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = wait_for_address(c.output, 64);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.copied, c.copied);
  }
}

TEST(StartFailure, TextTravelsAsAJsonStringLiteral) {
  EXPECT_EQ(zorva::start_failure_script("ZORVA arrancó sin salida."),
            "document.getElementById('said').textContent = \"ZORVA arrancó sin salida.\"");
  EXPECT_EQ(zorva::start_failure_script("a 'quote', a \\ and\na line </script><b>"),
            "document.getElementById('said').textContent = "
            "\"a 'quote', a \\\\ and\\na line </script><b>\"");
}

TEST(LoginShellProbe, ReadsThePathOfARealLoginShell) {
  TempDir t;
  // A login "shell" that greets, then runs the probe script like sh would.
  auto shell = t.write("fake-shell",
                       "#!/bin/sh\necho 'Hola!'\nPATH=/probe/bin:/usr/bin\nexport PATH\n"
                       "shift\neval \"$1\"\necho\necho 'bye'\n",
                       true);
  ScopedEnv env("SHELL", shell.c_str());
  EXPECT_EQ(zorva::login_shell_path(), "/probe/bin:/usr/bin");
}

TEST(LoginShellProbe, ShellThatNeverEndsIsKilledAtFiveSeconds) {
  TempDir t;
  auto shell = t.write("slow-shell", "#!/bin/sh\nexec sleep 60\n", true);
  ScopedEnv env("SHELL", shell.c_str());
  auto start = steady_clock::now();
  EXPECT_EQ(zorva::login_shell_path(), std::nullopt);
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

TEST(LoginShellProbe, EmptyShellCannotStart) {
  ScopedEnv env("SHELL", "");
  auto start = steady_clock::now();
  EXPECT_EQ(zorva::login_shell_path(), std::nullopt);
  EXPECT_LT(steady_clock::now() - start, 1s);
}

// Ends the background job that a probe's profile left, whose pid it wrote.
void kill_left_job(const fs::path& pid_file) {
  std::ifstream job(pid_file);
  pid_t pid = 0;
  if (job >> pid && pid > 0) ::kill(pid, SIGKILL);
}

TEST(LoginShellProbe, ABackgroundJobHoldingTheOutputDoesNotHoldTheProbe) {
  // The profile leaves a job behind that keeps the output pipe open for
  // 25 s; the shell itself is done at once, and so must the probe be.
  TempDir t;
  auto pid_file = t.path / "job.pid";
  auto shell = t.write("bg-shell",
                       "#!/bin/sh\nsleep 25 &\necho $! > '" + pid_file.string() +
                           "'\nPATH=/probe/bin\nexport PATH\nshift\neval \"$1\"\n",
                       true);
  ScopedEnv env("SHELL", shell.c_str());
  auto start = steady_clock::now();
  EXPECT_EQ(zorva::login_shell_path(), "/probe/bin");
  EXPECT_LT(steady_clock::now() - start, 2s);
  kill_left_job(pid_file);
}

TEST(LoginShellProbe, OutputIsReadAgainstTheDeadlineAndBounded) {
  struct Case {
    const char* name;
    std::string script;  // the body of the fake shell, before it runs the probe
    bool runs_probe;     // whether the probe script runs at all
    std::optional<std::string> expected;
    milliseconds at_least, below;
  } cases[] = {
      // More greeting than a pipe holds, read while the shell runs; what is
      // kept is bounded, so markers beyond that are not found.
      {"chatty within the bound", "head -c 60000 /dev/zero | tr '\\0' g\nPATH=/chatty\n", true,
       "/chatty", 0ms, 2000ms},
      {"chatty beyond the bound", "head -c 200000 /dev/zero | tr '\\0' g\nPATH=/chatty\n", true,
       std::nullopt, 0ms, 2000ms},
      // The markers came, but the shell never exits: killed at the deadline.
      {"markers then no exit", "PATH=/late\nexport PATH\nshift\neval \"$1\"\nexec /bin/sleep 60\n",
       false, std::nullopt, 4900ms, 6500ms},
      // No markers, and a job that holds the pipe: nothing, at once.
      {"no markers, pipe held", "sleep 25 &\necho $! > \"$JOB_PID_FILE\"\necho no markers\n", false,
       std::nullopt, 0ms, 2000ms},
      // A job that keeps writing after the shell has gone.
      {"a job that never stops writing",
       "(while :; do echo noise; done) &\nPATH=/noisy\nexport PATH\n", true, "/noisy", 0ms, 6500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string body = "#!/bin/sh\n" + c.script;
    if (c.runs_probe) body += "export PATH\nshift\neval \"$1\"\n";
    auto shell = t.write("shell", body, true);
    ScopedEnv env("SHELL", shell.c_str());
    ScopedEnv job_file("JOB_PID_FILE", (t.path / "job.pid").c_str());
    auto start = steady_clock::now();
    EXPECT_EQ(zorva::login_shell_path(), c.expected);
    auto took = steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    kill_left_job(t.path / "job.pid");
  }
}

// How often the calling thread has gone to sleep so far.
long voluntary_switches() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

TEST(LoginShellProbe, WaitsOnTheShellsExitRatherThanInSteps) {
  // A shell that takes a second after its output ended, or before it wrote
  // anything: the probe sleeps until the shell's output or its exit wakes it,
  // a handful of times in all. Waking every 50 ms to look made twenty.
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"output closed, then a pause",
       "PATH=/p\nexport PATH\nshift\neval \"$1\"\nexec >&-\nsleep 1\n"},
      {"a pause with the output open", "sleep 1\nPATH=/p\nexport PATH\nshift\neval \"$1\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto shell = t.write("shell", "#!/bin/sh\n" + c.script, true);
    ScopedEnv env("SHELL", shell.c_str());
    std::optional<std::string> found;
    long slept = -1;
    std::thread([&] {
      const long before = voluntary_switches();
      found = zorva::login_shell_path();
      slept = voluntary_switches() - before;
    }).join();
    EXPECT_EQ(found, "/p");
    EXPECT_GE(slept, 0);
    EXPECT_LE(slept, 8) << "the probe woke " << slept << " times";
  }
}

TEST(LoginShellProbe, ARealLoginBashWithABackgroundJobInItsProfile) {
  TempDir t;
  t.write(".bash_profile",
          "export PATH=/from/profile:/usr/bin:/bin\nsleep 25 &\necho $! > \"$HOME/job.pid\"\n");
  ScopedEnv home("HOME", t.path.c_str());
  ScopedEnv shell("SHELL", "/bin/bash");
  auto start = steady_clock::now();
  EXPECT_EQ(zorva::login_shell_path(), "/from/profile:/usr/bin:/bin");
  EXPECT_LT(steady_clock::now() - start, 3s);
  kill_left_job(t.path / "job.pid");
}

// The stop at exit, against real children. The script's first output line
// says that its signal set-up is done; the stop must not start before that.
zorva::platform::Child start_server(const std::string& script) {
  zorva::platform::Command cmd("/bin/sh");
  cmd.arg("-c").arg(script).set_stdout(zorva::platform::Stdio::Piped);
  auto child = cmd.spawn();
  if (!child) ADD_FAILURE() << child.error();
  zorva::platform::LineReader ready(child->take_stdout());
  auto line = ready.read_line();
  EXPECT_TRUE(line && *line && **line == "ready");
  return std::move(child).value();
}

bool process_gone(pid_t pid) {
  // A zombie or no process: either way it no longer runs.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  auto paren = all.rfind(')');
  return paren == std::string::npos || all.substr(paren + 2, 1) == "Z";
}

TEST(StopCompanionServer, ServerThatHonoursSigtermIsNoticedAtOnce) {
  zorva::Sidecar sidecar;
  auto child = start_server("trap 'exit 0' TERM; echo ready; while :; do sleep 0.05; done");
  pid_t pid = child.pid();
  sidecar.store_child(std::move(child));
  auto start = steady_clock::now();
  zorva::stop_sidecar_child(sidecar);
  EXPECT_LT(steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(process_gone(pid));
  bool empty = false;
  sidecar.with_child([&](auto& slot) { empty = !slot.has_value(); });
  EXPECT_TRUE(empty);
}

TEST(StopCompanionServer, ServerThatIgnoresSigtermIsKilledAfterEightSeconds) {
  zorva::Sidecar sidecar;
  auto child = start_server("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  pid_t pid = child.pid();
  sidecar.store_child(std::move(child));
  auto start = steady_clock::now();
  zorva::stop_sidecar_child(sidecar);
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 10s);
  usleep(100000);
  EXPECT_TRUE(process_gone(pid));
}

TEST(StopCompanionServer, WithoutAKillProgramWaitsThenKills) {
  TempDir t;  // an empty folder as the whole search path
  ScopedEnv env("PATH", t.path.c_str());
  zorva::Sidecar sidecar;
  auto child = start_server("trap 'exit 0' TERM; echo ready; while :; do /bin/sleep 0.05; done");
  pid_t pid = child.pid();
  sidecar.store_child(std::move(child));
  auto start = steady_clock::now();
  zorva::stop_sidecar_child(sidecar);
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, 7900ms);
  usleep(100000);
  EXPECT_TRUE(process_gone(pid));
}

// A server whose output is piped to a pump and whose exit is watched on the
// default main context, as the launcher leaves it; the test runs that context.
struct PumpedServer {
  std::shared_ptr<zorva::Sidecar> sidecar = std::make_shared<zorva::Sidecar>();
  pid_t pid = -1;
  std::mutex mutex;
  std::string copied;
  std::thread pump;

  explicit PumpedServer(const std::string& script, bool own_group = false) {
    zorva::platform::Command cmd("/bin/sh");
    cmd.arg("-c").arg(script).set_stdout(zorva::platform::Stdio::Piped);
    if (own_group) cmd.pre_exec([] { return ::setpgid(0, 0) == 0 ? 0 : errno; });
    auto child = cmd.spawn();
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    pid = child->pid();
    zorva::platform::LineReader reader(child->take_stdout());
    sidecar->store_child(std::move(child).value());
    EXPECT_TRUE(zorva::watch_server_exit(sidecar));
    pump = std::thread(zorva::pump_server_output, std::move(reader),
                       [this](const zorva::platform::LinePiece& p) {
                         std::lock_guard lock(mutex);
                         copied += p.bytes;
                         if (p.last) copied += '\n';
                       });
  }
  ~PumpedServer() {
    if (pump.joinable()) pump.join();
  }
  bool collected() {
    bool done = false;
    sidecar->with_child([&](auto& slot) { done = slot && slot->collected(); });
    return done;
  }
  // Runs the main context (where the exit watch fires) until the server has been
  // collected, for at most 10 s.
  bool wait_collected() {
    bool late = false;
    guint timer = g_timeout_add_seconds(
        10, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &late);
    while (!collected() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(timer);
    return collected();
  }
  std::string output() {
    std::lock_guard lock(mutex);
    return copied;
  }
};

bool process_exists(pid_t pid) {
  return fs::exists("/proc/" + std::to_string(pid));
}

TEST(PumpServerOutput, CopiesEverythingAndTheServerIsCollectedWhenItEnds) {
  // A line that is not UTF-8, then more output: the server must not die of a
  // closed pipe (sh's printf would fail and the exit code would tell), and
  // once it ends it is collected, not left a zombie.
  PumpedServer server(
      "printf 'one\\n'; printf 'mal \\377\\376\\n'; sleep 0.2; "
      "printf 'two\\n' || exit 3; sleep 0.2; printf 'three' || exit 3; exit 7");
  ASSERT_GT(server.pid, 0);
  server.pump.join();
  EXPECT_EQ(server.output(), "one\nmal \xFF\xFE\ntwo\nthree\n");
  ASSERT_TRUE(server.wait_collected());
  server.sidecar->with_child([](auto& slot) {
    auto status = slot->try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code(), 7);
  });
  EXPECT_FALSE(process_exists(server.pid)) << "a zombie stays listed in /proc";
}

TEST(PumpServerOutput, AServerThatClosesItsOutputButRunsOnIsCollectedWhenItExits) {
  PumpedServer server("echo bye; exec >&-; sleep 0.5");
  ASSERT_GT(server.pid, 0);
  server.pump.join();
  EXPECT_EQ(server.output(), "bye\n");
  EXPECT_TRUE(server.wait_collected());
  EXPECT_FALSE(process_exists(server.pid));
}

// The server leads a group of its own and leaves a child behind that holds its
// output: the server is collected the moment it exits (not when its output
// ends), and the stop at exit ends the child too, whether the server exited
// before the stop or is stopped by it.
TEST(StopCompanionServer, TheServersGroupGoesWithItAndItIsCollectedAtOnce) {
  struct Case {
    const char* name;
    const char* then;  // what the server does after starting its child
    bool exits_first;
  } cases[] = {
      {"exits while its child holds its output", "exit 3", true},
      {"runs until the stop", "trap 'exit 0' TERM; while :; do sleep 0.05; done", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto job_file = t.path / "job.pid";
    PumpedServer server("sleep 60 & echo $! > '" + job_file.string() + "'; echo ready; " + c.then,
                        true);
    ASSERT_GT(server.pid, 0);
    pid_t job = 0;
    for (auto until = steady_clock::now() + 10s; !job && steady_clock::now() < until;) {
      std::ifstream(job_file) >> job;
      if (!job || server.output().find("ready") == std::string::npos) {
        job = 0;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_GT(job, 0);
    EXPECT_EQ(server.sidecar->server_group(), server.pid);
    if (c.exits_first) {
      ASSERT_TRUE(server.wait_collected()) << "the server stayed a zombie";
      EXPECT_FALSE(process_exists(server.pid));
      EXPECT_TRUE(process_exists(job));
    }
    zorva::stop_sidecar_child(*server.sidecar);
    server.pump.join();  // its output ends once the child is going
    EXPECT_FALSE(process_exists(server.pid));
    // The signal is sent; its end comes a moment later.
    for (auto until = steady_clock::now() + 10s; !process_gone(job) && steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(job)) << "the server's child outlived the stop";
  }
}

// Helpers of a server that leads its own group, started before the server says
// "ready". The server passes SIGTERM on to them and ends at once. The stop waits
// for the group to empty, up to the 8 s deadline; what is left then is killed;
// the server stays uncollected meanwhile (a zombie), so that the group's number
// cannot be anybody else's while it is signalled. The same holds for a server
// that ended before the stop and was collected by then: its helpers get SIGTERM
// and the same deadline.
TEST(StopCompanionServer, TheServersHelpersGetUntilTheDeadline) {
  struct Case {
    const char* name;
    bool saver, stubborn, server_gone_first;
    milliseconds at_least, at_most;
  } cases[] = {
      {"a helper that saves its state 1 s after SIGTERM", true, false, false, 900ms, 6s},
      {"and one that ignores SIGTERM", true, true, false, 7900ms, 10s},
      {"a collected server's helper that saves its state", true, false, true, 900ms, 6s},
      {"a collected server's helper that ignores SIGTERM", false, true, true, 7900ms, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string state = (t.path / "state").string();
    const std::string saver_pid = (t.path / "saver.pid").string();
    const std::string stubborn_pid = (t.path / "stubborn.pid").string();
    std::string script;
    // Each helper writes its pid once its trap is set.
    if (c.saver) {
      script += "sh -c 'trap \"trap \\\"\\\" TERM; sleep 1; echo saved > " + state +
                "; exit 0\" TERM; echo $$ > " + saver_pid +
                "; while :; do sleep 0.05; done' & helpers=\"$helpers $!\"; ";
    }
    if (c.stubborn) {
      script += "sh -c 'trap \"\" TERM; echo $$ > " + stubborn_pid +
                "; while :; do sleep 0.05; done' & helpers=\"$helpers $!\"; ";
    }
    script += "while [ ! -s " + (c.saver ? saver_pid : stubborn_pid) + " ]";
    if (c.saver && c.stubborn) script += " || [ ! -s " + stubborn_pid + " ]";
    script += "; do sleep 0.01; done; ";
    script += c.server_gone_first ? "echo ready; exit 0"
                                  : "trap 'kill -TERM $helpers; exit 0' TERM; echo ready; "
                                    "while :; do sleep 0.05; done";
    PumpedServer server(script, true);
    ASSERT_GT(server.pid, 0);
    for (auto until = steady_clock::now() + 10s;
         server.output().find("ready") == std::string::npos && steady_clock::now() < until;) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(server.output().find("ready"), std::string::npos);
    auto pid_in = [](const std::string& file) {
      pid_t pid = 0;
      std::ifstream(file) >> pid;
      return pid;
    };
    const pid_t saver = c.saver ? pid_in(saver_pid) : 0;
    const pid_t stubborn = c.stubborn ? pid_in(stubborn_pid) : 0;
    if (c.server_gone_first) {
      ASSERT_TRUE(server.wait_collected());
    }

    // While the stop waits, the server stays a zombie as long as a helper runs
    // (looked at before the deadline, when the kill makes them go together).
    std::atomic<bool> stopping{true};
    std::atomic<bool> leader_held{true};
    auto start = steady_clock::now();
    std::thread watcher([&] {
      while (stopping && steady_clock::now() - start < 7500ms) {
        const bool server_collected = !process_exists(server.pid);
        const bool helpers_run =
            (saver && !process_gone(saver)) || (stubborn && !process_gone(stubborn));
        if (server_collected && helpers_run && !c.server_gone_first) leader_held = false;
        std::this_thread::sleep_for(20ms);
      }
    });
    zorva::stop_sidecar_child(*server.sidecar);
    auto took = steady_clock::now() - start;
    stopping = false;
    watcher.join();
    server.pump.join();

    EXPECT_TRUE(leader_held) << "the server was collected while its group still ran";
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_most);
    if (c.saver) {
      std::string saved;
      std::ifstream(state) >> saved;
      EXPECT_EQ(saved, "saved") << "the helper was killed before it saved its state";
    }
    for (pid_t helper : {saver, stubborn}) {
      if (!helper) continue;
      for (auto until = steady_clock::now() + 10s;
           !process_gone(helper) && steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(process_gone(helper)) << "a helper outlived the stop";
    }
    EXPECT_FALSE(process_exists(server.pid)) << "the server was left uncollected";
  }
}

TEST(StopCompanionServer, AServerCollectedAlreadyIsNeverSignalled) {
  // A "kill" program that records any call: its pid may be someone else's.
  TempDir t;
  auto record = t.path / "kill-called";
  t.write("bin/kill", "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n", true);
  ScopedEnv env("PATH", (t.path / "bin").c_str());
  PumpedServer server("echo gone");
  ASSERT_GT(server.pid, 0);
  server.pump.join();
  ASSERT_TRUE(server.wait_collected());
  auto start = steady_clock::now();
  zorva::stop_sidecar_child(*server.sidecar);
  EXPECT_LT(steady_clock::now() - start, 100ms);
  EXPECT_FALSE(fs::exists(record));
  bool empty = false;
  server.sidecar->with_child([&](auto& slot) { empty = !slot.has_value(); });
  EXPECT_TRUE(empty);
}

TEST(StopCompanionServer, AServerThatExitedUncollectedIsCollectedNotSignalled) {
  TempDir t;
  auto record = t.path / "kill-called";
  t.write("bin/kill", "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n", true);
  ScopedEnv env("PATH", (t.path / "bin").c_str());
  zorva::Sidecar sidecar;
  auto child = start_server("echo ready");
  const pid_t pid = child.pid();
  ASSERT_TRUE(zorva::platform::wait_until_exited(pid));  // a zombie now
  sidecar.store_child(std::move(child));
  zorva::stop_sidecar_child(sidecar);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(process_exists(pid));
}

TEST(StopCompanionServer, NothingRecordedIsNothingToStop) {
  zorva::Sidecar sidecar;
  auto start = steady_clock::now();
  zorva::stop_sidecar_child(sidecar);
  EXPECT_LT(steady_clock::now() - start, 100ms);
}

}  // namespace
