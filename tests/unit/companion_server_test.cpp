#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "main/companion_server.hpp"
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
  EXPECT_EQ(find_node_in(exe_dir, ":/nonexistent"), fs::path("node"));
  EXPECT_EQ(find_node_in(exe_dir, "/nonexistent:"), fs::path("node"));
  EXPECT_EQ(find_node_in(exe_dir, "/nonexistent"), std::nullopt);
  fs::current_path(old);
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

TEST(StopCompanionServer, NothingRecordedIsNothingToStop) {
  zorva::Sidecar sidecar;
  auto start = steady_clock::now();
  zorva::stop_sidecar_child(sidecar);
  EXPECT_LT(steady_clock::now() - start, 100ms);
}

}  // namespace
