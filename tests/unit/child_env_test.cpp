/*
 * Checks how a child's environment is cleaned of an application image's variables. env_cleanup_for
 * takes the image's mount folder and a list of variables, and returns edits in input order: a new
 * value, or nullopt for removal. apply_env_cleanup applies the same rules to a Command from the
 * real environment. A last test checks that reap_in_background collects abandoned children without
 * a thread for each one.
 */
#include "platform/child_env.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

using zorva::platform::env_cleanup_for;
using zorva::platform::EnvEdit;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// No mount folder, or an empty one, means no image, so nothing is edited even when values look
// like they point into one.
TEST(AppImageCleanup, NothingOutsideAnImage) {
  Env env = {{"PATH", "/tmp/.mount_x/usr/bin:/usr/bin"}, {"GTK_THEME", ""}, {"ARGV0", "x"}};
  EXPECT_TRUE(env_cleanup_for(std::nullopt, env).empty());
  EXPECT_TRUE(env_cleanup_for(std::string(""), env).empty());
}

// Colon lists lose each entry containing the mount path and their empty entries, so PATH becomes
// "/usr/bin:/bin". A variable left with nothing is removed. ARGV0, OWD, APPDIR, APPIMAGE and an
// empty GTK_THEME go whatever their value. KEEP keeps its "::" because none of its entries
// matched.
TEST(AppImageCleanup, EditsEveryVariableThatPointsIntoTheImage) {
  Env env = {
      {"PATH", "/tmp/.mount_x/usr/bin:/usr/bin::/bin"},
      {"XDG_DATA_DIRS", "/tmp/.mount_x/usr/share"},
      {"GSETTINGS_SCHEMA_DIR", "/tmp/.mount_x/usr/share/glib-2.0/schemas/gschemas.compiled"},
      {"HOME", "/home/u"},
      {"ARGV0", "whatever"},
      {"OWD", "/home/u"},
      {"APPDIR", "/tmp/.mount_x"},
      {"APPIMAGE", "/home/u/ZORVA.AppImage"},
      {"LD_LIBRARY_PATH", "/tmp/.mount_xy/lib:/opt/lib"},
      {"GTK_THEME", ""},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"KEEP", "a::b"},
  };
  std::vector<EnvEdit> expected = {
      {"PATH", "/usr/bin:/bin"},
      {"XDG_DATA_DIRS", std::nullopt},
      {"GSETTINGS_SCHEMA_DIR", std::nullopt},
      {"ARGV0", std::nullopt},
      {"OWD", std::nullopt},
      {"APPDIR", std::nullopt},
      {"APPIMAGE", std::nullopt},
      // The substring test: /tmp/.mount_xy contains /tmp/.mount_x.
      {"LD_LIBRARY_PATH", "/opt/lib"},
      {"GTK_THEME", std::nullopt},
  };
  EXPECT_EQ(env_cleanup_for(std::string("/tmp/.mount_x"), env), expected);
}

// A GTK_THEME that has a value is kept when it points elsewhere and removed when it points inside
// the mount.
TEST(AppImageCleanup, GtkThemeWithAValueIsAnOrdinaryVariable) {
  Env env = {{"GTK_THEME", "Adwaita:dark"}, {"OTHER", "x"}};
  EXPECT_TRUE(env_cleanup_for(std::string("/tmp/.mount_x"), env).empty());
  Env inside = {{"GTK_THEME", "/tmp/.mount_x/share/themes/T"}};
  EXPECT_EQ(env_cleanup_for(std::string("/tmp/.mount_x"), inside),
            (std::vector<EnvEdit>{{"GTK_THEME", std::nullopt}}));
}

// A value that is not text gets no edit, even though it contains the mount path.
TEST(AppImageCleanup, EntriesThatAreNotTextAreLeftAlone) {
  Env env = {{"BAD", "/tmp/.mount_x/\xff"}, {"PATH", "/tmp/.mount_x/bin:/bin"}};
  EXPECT_EQ(env_cleanup_for(std::string("/tmp/.mount_x"), env),
            (std::vector<EnvEdit>{{"PATH", "/bin"}}));
}

// APPDIR from the real environment supplies the mount. The edits change only the Command's copy,
// and unsetting both variables afterwards returns the process to its former state for later tests.
TEST(AppImageCleanup, AppliedToACommandFromTheRealEnvironment) {
  setenv("APPDIR", "/tmp/.mount_t", 1);
  setenv("ZORVA_TEST_LIST", "/tmp/.mount_t/a:/keep", 1);
  zorva::platform::Command cmd("/bin/true");
  zorva::platform::apply_env_cleanup(cmd);
  EXPECT_EQ(cmd.env_get("ZORVA_TEST_LIST"), "/keep");
  EXPECT_EQ(cmd.env_get("APPDIR"), std::nullopt);
  unsetenv("APPDIR");
  unsetenv("ZORVA_TEST_LIST");
  EXPECT_TRUE(zorva::platform::appimage_env_cleanup().empty());
}

}  // namespace

namespace {

// Reads the count after "Threads:" in the process status, skipping the rest of each other line,
// and returns 0 if the key never appears.
std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      std::size_t n = 0;
      status >> n;
      return n;
    }
    status.ignore(1024, '\n');
  }
  return 0;
}

// Signal 0 only checks that the pid exists. Failing with ESRCH means the child was collected and
// not merely ended.
bool is_gone(pid_t pid) {
  // A child that ended and was not collected stays in /proc as a zombie.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// Forgotten children are collected by one collector, however many there are: they
// never stay zombies, and they cost no thread each.
TEST(ReapInBackground, OneCollectorForEveryChild) {
  using zorva::platform::Command;
  using zorva::platform::Stdio;
  std::vector<pid_t> pids;
  // The first start brings the collector's thread; the rest must add nothing.
  auto start = [&](const char* script) {
    Command cmd("sh");
    cmd.args({"-c", script}).set_stdin(Stdio::Null);
    auto child = cmd.spawn();
    ASSERT_TRUE(child.ok()) << child.failure().text;
    pids.push_back(child->pid());
    zorva::platform::reap_in_background(std::move(child).value());
  };
  start("exit 0");
  // Sampled after the first child, so the collector's thread is already counted; the 40 later
  // children must not raise it.
  const std::size_t threads = thread_count();
  for (int i = 0; i < 40; ++i) start("sleep 0.3");
  EXPECT_LE(thread_count(), threads) << "a thread per child";
  // One 20 s deadline covers all the pids together, while each child only sleeps 0.3 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (pid_t pid : pids) {
    while (!is_gone(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(is_gone(pid)) << pid << " was not collected";
  }
}
