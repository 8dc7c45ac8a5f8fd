// Real shells on real pseudo-terminals, through the session table (no page).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "terminal/session_input.hpp"
#include "terminal/sessions.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using Env = zorva::testing::ScopedEnv;
using zorva::testing::TempDir;

std::string scrollback_of(std::uint32_t id) {
  auto s = zorva::lock_session(id);
  return s ? (*s)->scrollback.text() : std::string("<gone>");
}

// Waits until the session's scrollback holds the text.
bool wait_for(std::uint32_t id, const std::string& text, milliseconds limit = 10s) {
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (scrollback_of(id).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Queues the text as typed input and waits until it is written.
void type(std::uint32_t id, const std::string& text) {
  std::shared_ptr<zorva::SessionInput> input;
  {
    auto s = zorva::lock_session(id);
    ASSERT_TRUE(s) << "no session " << id;
    input = (*s)->input;
  }
  std::promise<zorva::Result<void>> written;
  auto outcome = written.get_future();
  ASSERT_TRUE(input->write(text, [&](zorva::Result<void> r) { written.set_value(std::move(r)); }));
  auto r = outcome.get();
  ASSERT_TRUE(r) << r.error();
}

std::uint32_t id_of(const nlohmann::json& summary) { return summary["id"].get<std::uint32_t>(); }

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists("/bin/bash")) << "bash is needed"; }
  void TearDown() override { zorva::end_all_sessions(); }
  TempDir dir;
};

TEST_F(Sessions, SmallestSizeAndTheShellsEnvironment) {
  Env shell("SHELL", "/bin/bash");
  Env lang("LANG", nullptr);
  auto s = zorva::open_session(dir.path.string(), 0, 0);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["alive"], true);
  EXPECT_EQ((*s)["window"], false);
  EXPECT_EQ((*s)["title"], "bash");
  auto id = id_of(*s);
  type(id, "echo \"si\"\"ze=$(stty size) $TERM $COLORTERM $TERM_PROGRAM lang=$LANG dir=$PWD\"\r");
  EXPECT_TRUE(wait_for(id, "size=4 10 xterm-256color truecolor ZORVA lang=C.UTF-8 dir=" +
                               dir.path.string()))
      << scrollback_of(id);
}

TEST_F(Sessions, LangIsPassedOnWhenSet) {
  Env shell("SHELL", "/bin/bash");
  for (const char* value : {"es_ES.UTF-8", ""}) {
    Env lang("LANG", value);
    auto s = zorva::open_session(dir.path.string(), 80, 24);
    ASSERT_TRUE(s) << s.error();
    type(id_of(*s), "echo \"[la\"\"ng=$LANG] $(stty size)\"\r");
    EXPECT_TRUE(wait_for(id_of(*s), std::string("[lang=") + value + "] 24 80")) << scrollback_of(id_of(*s));
  }
}

TEST_F(Sessions, ShellChoiceAndTitles) {
  struct Case {
    const char* shell;  // nullptr: unset
    std::optional<std::string> title;  // nullopt: the opening fails
  } cases[] = {
      {nullptr, "bash"},
      {"/bin/bash", "bash"},
      {"bash", "bash"},  // looked up on PATH
      {"", std::nullopt},
      {"/tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    Env shell("SHELL", c.shell);
    TempDir project;
    auto s = zorva::open_session(project.path.string(), 80, 24);
    if (!c.title) {
      EXPECT_FALSE(s) << (c.shell ? c.shell : "(unset)");
      if (!s) {
        EXPECT_FALSE(s.error().empty());
      }
      continue;
    }
    ASSERT_TRUE(s) << (c.shell ? c.shell : "(unset)") << ": " << s.error();
    EXPECT_EQ((*s)["title"], *c.title);
  }
}

TEST_F(Sessions, TitlesCountTheProjectsSessions) {
  Env shell("SHELL", "/bin/bash");
  TempDir other;
  std::string p = dir.path.string();
  EXPECT_EQ((*zorva::open_session(p, 80, 24))["title"], "bash");
  EXPECT_EQ((*zorva::open_session(p + "/", 80, 24))["title"], "bash 2");
  EXPECT_EQ((*zorva::open_session(other.path.string(), 80, 24))["title"], "bash");
  auto third = zorva::open_session(p + "//.", 80, 24);
  EXPECT_EQ((*third)["title"], "bash 3");
  // Numbers only grow: a closed session's number is not given again.
  auto before = id_of(*third);
  zorva::end_all_sessions();
  EXPECT_EQ(id_of(*zorva::open_session(p, 80, 24)), before + 1);
}

TEST_F(Sessions, EndLineAfterTheShellExits) {
  Env shell("SHELL", "/bin/bash");
  auto s = zorva::open_session(dir.path.string(), 80, 24);
  auto id = id_of(*s);
  type(id, "exit 3\r");
  ASSERT_TRUE(wait_for(id, std::string(zorva::kEndLine)));
  auto session = zorva::lock_session(id);
  ASSERT_TRUE(session);
  EXPECT_FALSE((*session)->alive);
  EXPECT_TRUE((*session)->scrollback.text().ends_with(zorva::kEndLine));
  EXPECT_EQ(zorva::kEndLine.size(), 34u);
}

TEST_F(Sessions, ExitDrainHangsUpEveryShell) {
  Env shell("SHELL", "/bin/bash");
  auto s = zorva::open_session(dir.path.string(), 80, 24);
  auto id = id_of(*s);
  // A shell that ignores the hang-up still ends: the kill follows.
  // The quotes keep the typed command itself from matching the output.
  type(id, "trap '' HUP; echo \"p\"\"id=$$;\"\r");
  ASSERT_TRUE(wait_for(id, "pid="));
  std::string sb = scrollback_of(id);
  auto at = sb.find("pid=");
  pid_t pid = std::stoi(sb.substr(at + 4));
  ASSERT_GT(pid, 1);
  auto start = steady_clock::now();
  zorva::end_all_sessions();
  EXPECT_LT(steady_clock::now() - start, 2s);
  // Killed shells are collected by a thread of their own, a moment later.
  auto limit = steady_clock::now() + 2s;
  while (::kill(pid, 0) == 0 && steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the shell still runs";
  EXPECT_TRUE(zorva::lock_sessions()->empty());
}

}  // namespace
