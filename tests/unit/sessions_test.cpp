// Real shells on real pseudo-terminals, through the session table (no page).
#include "terminal/sessions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "terminal/session_input.hpp"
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

// The session's input queue, or null when there is no such session.
std::shared_ptr<zorva::SessionInput> input_of(std::uint32_t id) {
  auto s = zorva::lock_session(id);
  return s ? (*s)->input : nullptr;
}

// Queues the text as typed input and waits until it is written.
void type(std::uint32_t id, const std::string& text) {
  auto input = input_of(id);
  ASSERT_TRUE(input) << "no session " << id;
  std::promise<zorva::Result<void>> written;
  auto outcome = written.get_future();
  ASSERT_TRUE(input->write(text, [&](zorva::Result<void> r) { written.set_value(std::move(r)); }));
  auto r = outcome.get();
  ASSERT_TRUE(r) << r.error();
}

std::uint32_t id_of(const nlohmann::json& summary) {
  return summary["id"].get<std::uint32_t>();
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists("/bin/bash")) << "bash is needed"; }
  void TearDown() override { zorva::end_all_sessions(); }
  TempDir dir;
  // The shells are login shells: no profile of the machine's may run in them.
  TempDir home;
  Env home_env{"HOME", home.path.c_str()};
  Env env_env{"ENV", (home.path / "empty").c_str()};
  Env bash_env{"BASH_ENV", (home.path / "empty").c_str()};
  // Nor may a shell that is being killed still write its history into the folder
  // that the test removes.
  Env histfile{"HISTFILE", "/dev/null"};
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
  EXPECT_TRUE(wait_for(
      id, "size=4 10 xterm-256color truecolor ZORVA lang=C.UTF-8 dir=" + dir.path.string()))
      << scrollback_of(id);
}

TEST_F(Sessions, LangIsPassedOnWhenSet) {
  Env shell("SHELL", "/bin/bash");
  for (const char* value : {"es_ES.UTF-8", ""}) {
    Env lang("LANG", value);
    auto s = zorva::open_session(dir.path.string(), 80, 24);
    ASSERT_TRUE(s) << s.error();
    type(id_of(*s), "echo \"[la\"\"ng=$LANG] $(stty size)\"\r");
    EXPECT_TRUE(wait_for(id_of(*s), std::string("[lang=") + value + "] 24 80"))
        << scrollback_of(id_of(*s));
  }
}

TEST_F(Sessions, ShellChoiceAndTitles) {
  struct Case {
    const char* shell;                 // nullptr: unset
    std::optional<std::string> title;  // nullopt: the opening fails
  } cases[] = {
      {nullptr, "bash"},  {"/bin/bash", "bash"},  {"bash", "bash"},  // looked up on PATH
      {"", std::nullopt}, {"/tmp", std::nullopt},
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

// Who may act on a session: its own terminal window by its label alone, exactly
// "terminal-" and its number; any other web view by its page's project folder.
TEST_F(Sessions, AccessRuleTable) {
  Env shell("SHELL", "/bin/bash");
  TempDir other;
  auto opened = zorva::open_session(dir.path.string(), 80, 24);
  ASSERT_TRUE(opened) << opened.error();
  const std::uint32_t id = id_of(*opened);
  const std::string n = std::to_string(id);
  const std::string here = dir.path.string();
  const std::string no_project = "Esta página no es de un proyecto de ZORVA.";
  struct Case {
    std::string label;
    std::uint32_t number;
    std::optional<std::string> folder;  // the page's project folder
    std::optional<std::string> refusal;
    bool looks_up;  // whether the page's folder is asked for
  };
  const std::vector<Case> cases = {
      {"terminal-" + n, id, std::nullopt, std::nullopt, false},
      {"terminal-" + std::to_string(id + 1000), id + 1000, std::nullopt, std::nullopt,
       false},  // gone
      // Another session's window, of this project or not, is no project page.
      {"terminal-" + std::to_string(id + 1), id, std::nullopt, no_project, true},
      {"terminal-" + n, id + 1, std::nullopt, no_project, true},
      {"terminal-0" + n, id, std::nullopt, no_project, true},
      {"terminal-+" + n, id, std::nullopt, no_project, true},
      {"terminal-" + n + " ", id, std::nullopt, no_project, true},
      {"Terminal-" + n, id, std::nullopt, no_project, true},
      {"terminal-", id, std::nullopt, no_project, true},
      {"main", id, here, std::nullopt, true},
      {"zorva-3", id, here + "//", std::nullopt, true},
      {"main", id, other.path.string(), "Esa terminal es de otro proyecto.", true},
      {"main", id + 1000, here, "Esa terminal ya no existe.", true},
      {"chat-4000-x", id, std::nullopt, no_project, true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto r = zorva::check_session_access(c.label, c.number, [&] {
      asked = true;
      return c.folder;
    });
    std::string what = c.label + " on " + std::to_string(c.number);
    EXPECT_EQ(asked, c.looks_up) << what;
    if (c.refusal) {
      EXPECT_FALSE(r) << what;
      if (!r) {
        EXPECT_EQ(r.error(), *c.refusal) << what;
      }
    } else {
      EXPECT_TRUE(r) << what << ": " << (r ? "" : r.error());
    }
  }
}

// Input waits for the shell in one queue per session, in order, with a bound.
TEST_F(Sessions, InputQueueKeepsOrderAndRefusesPastItsBound) {
  Env shell("SHELL", "/bin/bash");
  auto opened = zorva::open_session(dir.path.string(), 80, 24);
  ASSERT_TRUE(opened) << opened.error();
  auto id = id_of(*opened);
  type(id, "stty -icanon -echo; echo \"sl\"\"eeping\"; sleep 30\r");
  ASSERT_TRUE(wait_for(id, "sleeping")) << scrollback_of(id);
  auto input = input_of(id);
  ASSERT_TRUE(input);
  // 4 KiB blocks: the terminal's own buffer takes one or so, the queue 1 MiB more.
  std::atomic<int> written{0}, failed{0};
  std::vector<int> order;
  std::mutex order_mutex;
  int refused = 0;
  const int blocks = 600;
  for (int i = 0; i < blocks; ++i) {
    auto r = input->write(std::string(4096, 'x'), [&, i](zorva::Result<void> w) {
      (w ? written : failed)++;
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    if (!r) {
      EXPECT_EQ(r.error(), "La terminal no está leyendo lo que se escribe.");
      ++refused;
    }
  }
  const int queued = blocks - refused;
  EXPECT_GE(refused,
            blocks - 1 - static_cast<int>(zorva::SessionInput::kMaxWaitingBytes / 4096) - 4);
  EXPECT_GE(queued, static_cast<int>(zorva::SessionInput::kMaxWaitingBytes / 4096));
  EXPECT_LE(input->waiting_bytes(), zorva::SessionInput::kMaxWaitingBytes + 4096);
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(written.load(), 4) << "the shell reads nothing, yet the writes went on";
  // The shell's end fails what still waits, in order; nothing is left unanswered.
  if (auto entry = zorva::take_session(id)) zorva::end_session(*entry->lock());
  auto limit = steady_clock::now() + 10s;
  while (written + failed < queued && steady_clock::now() < limit)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(written + failed, queued);
  std::lock_guard lock(order_mutex);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "answered out of order";
}

// A paste longer than what may wait for a shell is taken whole when nothing waits
// before it: the bound is for a shell that stops reading, not for one long paste.
TEST_F(Sessions, APasteLongerThanTheBoundGoesWholeIntoAnIdleSession) {
  Env shell("SHELL", "/bin/bash");
  auto opened = zorva::open_session(dir.path.string(), 80, 24);
  ASSERT_TRUE(opened) << opened.error();
  auto id = id_of(*opened);
  const std::size_t size = zorva::SessionInput::kMaxWaitingBytes + (512 << 10);
  // The paste goes in only once the terminal reads bytes as they come (no line
  // editing, no echo): "ready" appears when stty has run, not in the typed line.
  type(id, "stty -icanon -echo; echo rea''dy; head -c " + std::to_string(size) +
               " | tr -dc x | wc -c | sed 's/^/go"
               "t=/'\r");
  ASSERT_TRUE(wait_for(id, "ready")) << scrollback_of(id);
  auto input = input_of(id);
  ASSERT_TRUE(input);
  ASSERT_EQ(input->waiting_bytes(), 0u);
  std::promise<zorva::Result<void>> written;
  auto outcome = written.get_future();
  auto queued = input->write(std::string(size, 'x'),
                             [&](zorva::Result<void> r) { written.set_value(std::move(r)); });
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  auto r = outcome.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(wait_for(id, "got=" + std::to_string(size), 30s)) << scrollback_of(id).substr(0, 400);
}

// A closed session's waiting input is answered at once, even while something the
// shell started still holds the terminal open (so the writes would never fail).
TEST_F(Sessions, ClosingAnswersWaitingInputAlthoughTheTerminalStaysOpen) {
  Env shell("SHELL", "/bin/bash");
  auto opened = zorva::open_session(dir.path.string(), 80, 24);
  ASSERT_TRUE(opened) << opened.error();
  auto id = id_of(*opened);
  type(id, "stty -icanon -echo; (trap '' HUP; exec sleep 20) & echo \"he\"\"ld=$!\"; sleep 20\r");
  ASSERT_TRUE(wait_for(id, "held=")) << scrollback_of(id);
  std::string sb = scrollback_of(id);
  pid_t holder = std::stoi(sb.substr(sb.find("held=") + 5));
  ASSERT_GT(holder, 1);
  auto input = input_of(id);
  ASSERT_TRUE(input);
  std::atomic<int> answered{0}, gone{0};
  const int blocks = 8;  // more than the terminal's own buffer takes
  for (int i = 0; i < blocks; ++i) {
    ASSERT_TRUE(input->write(std::string(4096, 'x'), [&](zorva::Result<void> w) {
      if (!w && w.error() == "Esa terminal ya no existe.") ++gone;
      ++answered;
    }));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(answered.load(), blocks) << "nothing waited for the shell";
  if (auto entry = zorva::take_session(id)) zorva::end_session(*entry->lock());
  auto limit = steady_clock::now() + 3s;
  while (answered < blocks && steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered.load(), blocks) << "input to a closed session still waits";
  EXPECT_GE(gone.load(), 1);
  ::kill(holder, SIGKILL);
}

// Opens a session whose shell ignores the hang-up, so only the kill ends it;
// answers its number and the shell's pid.
std::pair<std::uint32_t, pid_t> open_stubborn_shell(const fs::path& folder) {
  auto opened = zorva::open_session(folder.string(), 80, 24);
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return {0, -1};
  auto id = id_of(*opened);
  type(id, "trap '' HUP; echo \"st\"\"ubborn\"\r");
  EXPECT_TRUE(wait_for(id, "stubborn")) << scrollback_of(id);
  auto s = zorva::lock_session(id);
  return {id, s ? (*s)->child.pid() : -1};
}

// Whether the process, as /proc shows it now, has ended, is on its way out, or has
// the kill signal pending: in each case no later step of ours is needed to end it.
bool ended_or_killed_now(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;  // collected already
  // The name in parentheses may hold spaces: the fields are counted after it.
  // Field 3 is the state, field 9 the kernel's flags of the process.
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  char state = '?';
  long long skip = 0;
  unsigned long long flags = 0;
  fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
  if (state == 'Z' || state == 'X') return true;
  // PF_EXITING: the process has taken the kill (no longer pending) and tears down.
  constexpr unsigned long long kExiting = 0x4;
  if (flags & kExiting) return true;
  std::ifstream status(dir + "/status");
  if (!status) return true;
  while (std::getline(status, line)) {
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      const auto mask = std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
      if (mask & (1ull << (SIGKILL - 1))) return true;
    }
  }
  return false;
}

// The same, looked at again until `limit`: between taking the kill signal off its
// pending set and marking itself as exiting, a process shows neither for a moment.
bool ended_or_killed(pid_t pid, steady_clock::time_point limit) {
  while (!ended_or_killed_now(pid)) {
    if (steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Ending a session hands the hang-up, the looks and the kill to another thread:
// the caller (the main loop, or a holder of the session's lock) does not wait
// for them. The kill here is held up until the caller has got back.
TEST_F(Sessions, EndingASessionDoesNotWaitForTheKill) {
  Env shell("SHELL", "/bin/bash");
  auto [id, pid] = open_stubborn_shell(dir.path);
  ASSERT_GT(pid, 1);
  std::promise<void> caller_back;
  auto back = caller_back.get_future().share();
  std::promise<void> killed;
  auto kill_done = killed.get_future();
  auto ender = std::async(std::launch::async, [&, id = id] {
    if (auto entry = zorva::take_session(id)) {
      zorva::end_session(*entry->lock(), [back, &killed] {
        back.wait();
        killed.set_value();
      });
    }
  });
  ASSERT_EQ(ender.wait_for(10s), std::future_status::ready) << "the caller waited for the kill";
  caller_back.set_value();
  ASSERT_EQ(kill_done.wait_for(10s), std::future_status::ready);
  // The kill itself still comes: the shell ignored the hang-up.
  auto limit = steady_clock::now() + 10s;
  while (::kill(pid, 0) == 0 && steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the shell was never killed and collected";
}

// At the final exit every shell has ended or been sent the kill signal by the
// time the drain returns, also the ones that ignore the hang-up.
TEST_F(Sessions, TheDrainAtExitLeavesNoShellRunning) {
  Env shell("SHELL", "/bin/bash");
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto [id, pid] = open_stubborn_shell(dir.path);
    ASSERT_GT(pid, 1);
    pids.push_back(pid);
  }
  zorva::end_all_sessions();
  // A few tens of ms from the drain's return, far less than the time from the
  // hang-up to the kill (four looks 50 ms apart): a drain that came back without
  // waiting for the kills still finds these shells running all that while.
  const auto limit = steady_clock::now() + 40ms;
  for (pid_t pid : pids) {
    EXPECT_TRUE(ended_or_killed(pid, limit)) << "shell " << pid << " still runs";
  }
  EXPECT_TRUE(zorva::all_sessions().empty());
}

}  // namespace

// The bounds on sessions count places, so they are checked without opening shells.
TEST(SessionSlots, PerProjectThenInAllAndGivenBack) {
  std::vector<zorva::SessionSlot> held;
  for (std::size_t i = 0; i < zorva::kMaxSessionsPerProject; ++i) {
    auto slot = zorva::SessionSlot::take("/srv/slots-a");
    ASSERT_TRUE(slot.ok()) << i << ": " << slot.error();
    held.push_back(std::move(slot).value());
  }
  // The same folder written otherwise is the same project.
  auto past = zorva::SessionSlot::take("/srv//slots-a/");
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), zorva::kTooManySessionsInProject);
  EXPECT_TRUE(zorva::SessionSlot::take("/srv/slots-b").ok()) << "another project still opens";
  // Up to the bound of all, other projects fill the rest; then every project is refused.
  std::size_t project = 0;
  while (held.size() < zorva::max_sessions()) {
    auto slot = zorva::SessionSlot::take("/srv/slots-" + std::to_string(project / 60));
    ++project;
    ASSERT_TRUE(slot.ok()) << held.size() << ": " << slot.error();
    held.push_back(std::move(slot).value());
  }
  auto full = zorva::SessionSlot::take("/srv/slots-new");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), zorva::kTooManySessions);
  EXPECT_LE(zorva::max_sessions(), zorva::kMaxSessions);
  // A place given back is free again, for its own project as for any other.
  held.erase(held.begin());
  EXPECT_TRUE(zorva::SessionSlot::take("/srv/slots-a").ok());
  held.clear();
  EXPECT_TRUE(zorva::SessionSlot::take("/srv/slots-new").ok());
}
