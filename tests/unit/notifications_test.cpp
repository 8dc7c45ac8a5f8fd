// Desktop notifications, the parts that need no bus: the icon rule against real
// folders, the search for the desktop's settings program against real PATH folders,
// the failure line, and which kind of package the application runs from.
#include "main/notifications.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/bundle_type.hpp"
#include "main/notification_queue.hpp"
#include "platform/program_search.hpp"
#include "test_support.hpp"

namespace zorva {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// The folders each test one step of the icon rule. The candidates are zorva-app.png, then
// ZORVA.png, then .DirIcon inside the APPDIR folder, and the first one that resolves to a regular
// file wins. When APPDIR is unset, unusable, or holds none of the three, the result is the theme
// name zorva-app rather than a path.
TEST(NotificationIcon, TheFirstRegularFileOfTheImageElseTheThemeName) {
  TempDir tmp;
  tmp.write("image.png", "png");
  const auto all = tmp.folder("all");
  for (const char* name : {"zorva-app.png", "ZORVA.png", ".DirIcon"}) {
    tmp.write(std::string("all/") + name, "png");
  }
  const auto upper = tmp.folder("upper");
  tmp.write("upper/ZORVA.png", "png");
  tmp.write("upper/.DirIcon", "png");
  const auto dir_icon = tmp.folder("dir_icon");
  // Here .DirIcon is only a symlink to image.png, and it still counts. So the regular-file check
  // looks at the link's target, not at the link itself.
  fs::create_symlink(tmp.path / "image.png", dir_icon / ".DirIcon");
  const auto shadowed = tmp.folder("shadowed");
  fs::create_directory(shadowed / "zorva-app.png");                      // a folder is no icon
  // nowhere.png is never written, so this link dangles. Together with the folder on the line
  // above, both earlier candidates exist by name, yet both are rejected, which leaves .DirIcon as
  // the answer.
  fs::create_symlink(tmp.path / "nowhere.png", shadowed / "ZORVA.png");  // nor a dangling link
  tmp.write("shadowed/.DirIcon", "png");
  const auto empty = tmp.folder("empty");
  // This byte makes the folder name invalid UTF-8. A zorva-app.png is written inside it, and the
  // case below still expects the theme name, so such a folder is refused before any candidate is
  // looked for.
  const auto not_utf8 = tmp.folder("caf\xe9");
  tmp.write("caf\xe9/zorva-app.png", "png");

  // Each row gives the APPDIR value (nullopt meaning unset) and the exact expected string. The
  // trailing-slash row expects only one slash between folder and file name.
  struct Case {
    const char* what;
    std::optional<std::string> appdir;
    std::string expected;
  } cases[] = {
      {"no image", std::nullopt, "zorva-app"},
      {"zorva-app.png first", all.string(), all.string() + "/zorva-app.png"},
      {"then ZORVA.png", upper.string(), upper.string() + "/ZORVA.png"},
      {".DirIcon as a link to an image", dir_icon.string(), dir_icon.string() + "/.DirIcon"},
      {"one slash with a trailing slash", dir_icon.string() + "/", dir_icon.string() + "/.DirIcon"},
      {"folders and dangling links skipped", shadowed.string(), shadowed.string() + "/.DirIcon"},
      {"none of the three", empty.string(), "zorva-app"},
      {"a folder that is not there", (tmp.path / "missing").string(), "zorva-app"},
      {"APPDIR not UTF-8", not_utf8.string(), "zorva-app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_icon_for(c.appdir), c.expected) << c.what;
  }
}

// An empty APPDIR is joined like any folder name, so the candidates become bare relative names.
// ScopedCwd moves the working folder into tmp, where ZORVA.png is found and returned with no
// prefix at all.
TEST(NotificationIcon, AnEmptyImageFolderNamesFilesOfTheCurrentFolder) {
  TempDir tmp;
  tmp.write("ZORVA.png", "png");
  ScopedCwd cwd(tmp.path);
  EXPECT_EQ(notification_icon_for(std::string()), "ZORVA.png");
  // The same result comes through the environment. An empty APPDIR is not treated like an unset
  // one, which would give the theme name instead.
  ScopedEnv appdir("APPDIR", "");
  EXPECT_EQ(notification_icon(), "ZORVA.png");
}

// Nothing is cached between calls. Within one test, the process gets the theme name while APPDIR
// is unset and a full path right after APPDIR is set.
TEST(NotificationIcon, ReadsAppdirOnEveryCall) {
  TempDir tmp;
  tmp.write("zorva-app.png", "png");
  {
    // The inner scope ends this guard, restoring APPDIR, before the next guard sets it to the
    // temporary folder.
    ScopedEnv appdir("APPDIR", nullptr);
    EXPECT_EQ(notification_icon(), "zorva-app");
  }
  ScopedEnv appdir("APPDIR", tmp.path.c_str());
  EXPECT_EQ(notification_icon(), (tmp.path / "zorva-app.png").string());
}

// The expected line is the fixed prefix, then the bus error text unchanged, then exactly one
// trailing newline.
TEST(NotificationFailure, OneLineWithTheBusError) {
  EXPECT_EQ(notification_failure_line("The name is not activatable"),
            "ZORVA app: el escritorio no mostró el aviso: The name is not activatable\n");
}

// Joins the found program and its arguments with single spaces, or gives "(none)" when nothing is
// found. This lets each case compare one plain string.
std::string settings_found(const std::optional<std::string>& path) {
  auto found = find_settings_program_in(path);
  if (!found) return "(none)";
  std::string words(found->program);
  for (auto arg : found->args) words += " " + std::string(arg);
  return words;
}

// TempDir::write takes a name under its own root, so the target is first made relative to
// tmp.path. The script only exits 0, since just its presence under the name matters here.
void write_program(TempDir& tmp, const fs::path& folder, const std::string& name) {
  tmp.write(fs::relative(folder / name, tmp.path).string(), "#!/bin/sh\nexit 0\n", true);
}

// Pins the table itself: three rows in priority order. The first two carry one argument each and
// the last carries none.
TEST(NotificationSettings, TheProgramsInTheirOrderWithTheirArguments) {
  std::vector<std::string> rows;
  for (const auto& row : notification_settings_programs()) {
    std::string words(row.program);
    for (auto arg : row.args) words += " " + std::string(arg);
    rows.push_back(words);
  }
  EXPECT_EQ(rows,
            (std::vector<std::string>{"gnome-control-center notifications",
                                      "systemsettings kcm_notifications", "xfce4-notifyd-config"}));
}

// The table is walked program by program, and the whole PATH is searched for each program. So a
// program earlier in the table wins even when it sits only in a later PATH folder.
TEST(NotificationSettings, ProgramOrderBeatsFolderOrder) {
  TempDir tmp;
  const auto first = tmp.folder("first");
  const auto second = tmp.folder("second");
  write_program(tmp, first, "xfce4-notifyd-config");
  write_program(tmp, second, "xfce4-notifyd-config");
  write_program(tmp, second, "systemsettings");

  // Each folder below holds a doubtful entry under the first program's name. A case puts it ahead
  // of first, whose only program is the last row, so the result shows whether the entry was taken.
  const auto dir_named = tmp.folder("dir_named");
  fs::create_directory(dir_named / "gnome-control-center");
  const auto linked = tmp.folder("linked");
  // The link has a different name from the script it points at. It still counts, because the
  // search goes by the name in the folder and the link resolves to a file.
  fs::create_symlink(first / "xfce4-notifyd-config", linked / "gnome-control-center");
  const auto dangling = tmp.folder("dangling");
  fs::create_symlink(tmp.path / "nowhere", dangling / "gnome-control-center");
  const auto empty = tmp.folder("empty");

  struct Case {
    const char* what;
    std::optional<std::string> path;
    const char* expected;
  } cases[] = {
      {"systemsettings only in the second folder still wins",
       first.string() + ":" + second.string(), "systemsettings kcm_notifications"},
      {"the last program when it is all there is", first.string(), "xfce4-notifyd-config"},
      {"a directory of that name is no hit", dir_named.string() + ":" + first.string(),
       "xfce4-notifyd-config"},
      {"a dangling link is no hit", dangling.string() + ":" + first.string(),
       "xfce4-notifyd-config"},
      {"a link to a program is a hit", first.string() + ":" + linked.string(),
       "gnome-control-center notifications"},
      {"nothing found", empty.string() + ":" + (tmp.path / "missing").string(), "(none)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_found(c.path), c.expected) << c.what;
  }
}

// With here as the working folder, the current folder is searched only in these situations: PATH
// is unset, not UTF-8, or empty, or it contains an empty entry. The last case joins a path through
// the never-created tmp/empty, so nothing is found, even though here holds a program.
TEST(NotificationSettings, UnsetOrNonUtf8PathSearchesOnlyTheCurrentFolder) {
  TempDir tmp;
  const auto here = tmp.folder("here");
  write_program(tmp, here, "systemsettings");
  const auto other = tmp.folder("other");
  write_program(tmp, other, "gnome-control-center");
  ScopedCwd cwd(here);
  struct Case {
    const char* what;
    std::optional<std::string> path;
    const char* expected;
  } cases[] = {
      {"PATH unset", std::nullopt, "systemsettings kcm_notifications"},
      {"PATH not UTF-8 counts as empty", other.string() + ":\xff",
       "systemsettings kcm_notifications"},
      {"an empty PATH", std::string(), "systemsettings kcm_notifications"},
      {"an empty entry after a folder", other.string() + ":", "gnome-control-center notifications"},
      {"no empty entry: the current folder is not searched", other.string() + "/../empty",
       "(none)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_found(c.path), c.expected) << c.what;
  }
}

// Every colon splits, and empty pieces are kept. An empty string gives one empty entry, and
// leading, trailing or doubled colons each give one. The searches above read an empty entry as the
// current folder.
TEST(SearchPath, SplitAtEveryColonKeepingEmptyEntries) {
  using platform::split_search_path;
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_search_path(""), V{""});
  EXPECT_EQ(split_search_path("/a"), V{"/a"});
  EXPECT_EQ(split_search_path("/a:/b"), (V{"/a", "/b"}));
  EXPECT_EQ(split_search_path(":/a:"), (V{"", "/a", ""}));
  EXPECT_EQ(split_search_path("/a::/b"), (V{"/a", "", "/b"}));
}

}  // namespace
}  // namespace zorva

namespace zorva {
namespace {

// Calls next() until it returns nothing and collects the titles. The result is exactly the set of
// notifications released at that moment.
std::vector<std::string> titles_sent(NotificationQueue& q) {
  std::vector<std::string> out;
  while (auto n = q.next()) out.push_back(n->title);
  return out;
}

TEST(NotificationQueue, WaitsInOrderWithABoundedNumberOnTheirWay) {
  // Three notifications may be in flight at once. Up to 100 may wait, within 1 << 20 bytes
  // (1048576) of text, so none of the ten pushes is refused. next() releases n0 to n2, which
  // leaves 7 waiting.
  NotificationQueue q(3, 100, 1 << 20);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.push({"n" + std::to_string(i), "b"}));
  EXPECT_EQ(titles_sent(q), (std::vector<std::string>{"n0", "n1", "n2"}));
  EXPECT_EQ(q.in_flight(), 3u);
  EXPECT_EQ(q.waiting(), 7u);
  // Each answer lets the next one go, in the order they came.
  q.finished();
  EXPECT_EQ(titles_sent(q), (std::vector<std::string>{"n3"}));
  q.finished();
  q.finished();
  EXPECT_EQ(titles_sent(q), (std::vector<std::string>{"n4", "n5"}));
  for (int i = 0; i < 3; ++i) q.finished();
  EXPECT_EQ(titles_sent(q), (std::vector<std::string>{"n6", "n7", "n8"}));
  for (int i = 0; i < 3; ++i) q.finished();
  EXPECT_EQ(titles_sent(q), (std::vector<std::string>{"n9"}));
  q.finished();
  EXPECT_EQ(q.in_flight(), 0u);
  EXPECT_EQ(q.waiting(), 0u);
}

TEST(NotificationQueue, DropsOnlyPastItsCountOrBytes) {
  struct Case {
    const char* what;
    std::size_t max_waiting;
    std::size_t max_bytes;
    std::vector<std::size_t> sizes;  // of each notification's texts
    std::vector<bool> taken;
  } cases[] = {
      {"by count", 2, 1000, {1, 1, 1}, {true, true, false}},
      {"by bytes", 10, 100, {40, 40, 40, 20}, {true, true, false, true}},
      {"one bigger than the bound", 10, 100, {101, 100}, {false, true}},
      {"exactly the bound", 10, 100, {50, 50, 1}, {true, true, false}},
  };
  for (const auto& c : cases) {
    // The in-flight bound is zero, so nothing leaves the waiting side, and every push counts
    // against both limits. In the "by bytes" case, 40 + 40 = 80 is taken, a third 40 would make
    // 120 and is refused, and the final 20 brings the total to exactly 100 and is taken. So the
    // bound is inclusive and a refusal does not block later pushes.
    NotificationQueue q(0, c.max_waiting, c.max_bytes);  // nothing goes out meanwhile
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // The title and the body both count.
      QueuedNotification n{std::string(c.sizes[i] / 2, 't'),
                           std::string(c.sizes[i] - c.sizes[i] / 2, 'b')};
      EXPECT_EQ(q.push(std::move(n)), c.taken[i]) << c.what << " #" << i;
    }
  }
  // Room comes back as they go out.
  NotificationQueue q(1, 2, 1000);
  ASSERT_TRUE(q.push({"a", ""}));
  ASSERT_TRUE(q.push({"b", ""}));
  EXPECT_FALSE(q.push({"c", ""}));
  ASSERT_TRUE(q.next());
  EXPECT_TRUE(q.push({"d", ""}));
}

TEST(PermissionQuestions, ShareTheRunningProbeAndPastTheBoundAreDenied) {
  // Three callers may share one probe. The first join gets StartProbe, later ones get Waiting, and
  // the fourth gets Full. answer_all passes one answer to each registered callback and empties the
  // group. That is why answers[3] stays empty and the next join starts a new probe.
  PermissionQuestions questions(3);
  std::vector<std::string> answers(5);
  using Joined = PermissionQuestions::Joined;
  auto ask = [&](int i) {
    return questions.join([&answers, i](const std::string& a) { answers[i] = a; });
  };
  EXPECT_EQ(ask(0), Joined::StartProbe);
  EXPECT_EQ(ask(1), Joined::Waiting);
  EXPECT_EQ(ask(2), Joined::Waiting);
  EXPECT_EQ(ask(3), Joined::Full);  // its caller answers "denied" itself
  questions.answer_all("granted");
  EXPECT_EQ(answers, (std::vector<std::string>{"granted", "granted", "granted", "", ""}));
  // The next question starts the next probe.
  EXPECT_EQ(ask(4), Joined::StartProbe);
  questions.answer_all("denied");
  EXPECT_EQ(answers[4], "denied");
}

}  // namespace
}  // namespace zorva
