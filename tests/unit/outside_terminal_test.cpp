// Outside terminal emulators: the search along PATH, the arguments that carry the
// folder, and real starts of a recording stand-in named kitty.
#include "terminal/outside_terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/fd.hpp"

namespace zorva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// A fresh folder made by mkdtemp under the system temp folder. It is canonicalized so that its
// paths match exactly what a child later reports through readlink of its cwd, and it is removed
// with everything in it on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zorva-outside-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = fs::canonical(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Creates the folder, and any missing parents, if it is absent, then returns its path. Asking
  // twice for the same name is harmless.
  fs::path folder(const std::string& name) const {
    fs::create_directories(path / name);
    return path / name;
  }
};

// The temporary ofstream is closed at the end of its statement, so the text is flushed before the
// permissions are replaced. For example, passing only owner_read | owner_write leaves a file
// without any execute bit.
fs::path write_file(const fs::path& file, const std::string& text, fs::perms perms) {
  std::ofstream(file) << text;
  fs::permissions(file, perms);
  return file;
}

fs::path write_program(const fs::path& folder, const std::string& name) {
  return write_file(folder / name, "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
}

// Reads in binary to the end of the file, so the NUL separators of the recorded cmdline and
// environ files survive intact.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets variables of this process for one test and puts back what was there.
class EnvGuard {
 public:
  // Restores each variable this guard touched to the value it had before the first set, or unsets
  // it if it had none.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change to a name records its old value. Later sets within the same test
    // therefore still restore the original.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Changes this process's working folder for one test.
class CwdGuard {
 public:
  // Records the working folder before changing it, so the destructor can return to it.
  explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::string name_of(const std::optional<OutsideTerminal>& found) {
  return found ? std::string(found->name) : std::string("(none)");
}

// ------------------------------------------------------------------ search

TEST(OutsideTerminalSearch, TableOrderDecidesBeforePathOrder) {
  // The PATH is tried in both orders, and the same row is expected each time. So the table row
  // decides the result, not the folder order.
  TempDir tmp;
  const auto a = tmp.folder("a");
  const auto b = tmp.folder("b");
  write_program(a, "xterm");
  write_program(b, "kitty");
  for (const auto& path : {a.string() + ":" + b.string(), b.string() + ":" + a.string()}) {
    EXPECT_EQ(name_of(find_outside_terminal_in(path)), "kitty") << path;
  }
}

TEST(OutsideTerminalSearch, EveryRowInTurn) {
  // With every program present the first row wins; taking each winner away
  // leaves the next one, so the whole order and every program name show.
  const std::pair<const char*, const char*> expected[] = {
      {"Ghostty", "ghostty"},
      {"WezTerm", "wezterm"},
      {"kitty", "kitty"},
      {"Alacritty", "alacritty"},
      {"Konsole", "konsole"},
      {"Ptyxis", "ptyxis"},
      {"Consola", "kgx"},
      {"Terminal de GNOME", "gnome-terminal"},
      {"Terminal de Xfce", "xfce4-terminal"},
      {"Tilix", "tilix"},
      {"Terminal de MATE", "mate-terminal"},
      {"LXTerminal", "lxterminal"},
      {"tu terminal", "x-terminal-emulator"},
      {"xterm", "xterm"},
  };
  TempDir tmp;
  const auto bin = tmp.folder("bin");
  // Writes every program listed above into one folder, which starts the round where all of them
  // are present.
  for (const auto& [name, program] : expected) write_program(bin, program);
  for (const auto& [name, program] : expected) {
    const auto found = find_outside_terminal_in(bin.string());
    ASSERT_TRUE(found) << "expected " << name;
    EXPECT_EQ(found->name, name);
    EXPECT_EQ(found->program, program);
    // Removing the winner exposes the next row in the table on the following round.
    fs::remove(bin / program);
  }
  // Once all fourteen programs are removed nothing is found. The size check then confirms that the
  // table holds no rows beyond those listed.
  EXPECT_FALSE(find_outside_terminal_in(bin.string()));
  EXPECT_EQ(outside_terminals().size(), std::size(expected));
}

// Each folder pairs one doubtful entry, under a name early in the table, with a real copy of the
// table's last program. The row that comes back shows whether the doubtful entry was taken.
TEST(OutsideTerminalSearch, WhatCountsAsTheProgram) {
  TempDir tmp;
  const auto real = write_program(tmp.folder("real"), "program");
  const auto elsewhere = tmp.folder("elsewhere");

  const auto dir_named = tmp.folder("dir_named");
  fs::create_directory(dir_named / "ghostty");
  write_program(dir_named, "xterm");

  const auto linked = tmp.folder("linked");
  fs::create_symlink(real, linked / "ghostty");
  write_program(linked, "xterm");

  const auto dangling = tmp.folder("dangling");
  fs::create_symlink(tmp.path / "nowhere", dangling / "ghostty");
  write_program(dangling, "xterm");

  const auto link_to_dir = tmp.folder("link_to_dir");
  fs::create_symlink(elsewhere, link_to_dir / "ghostty");
  write_program(link_to_dir, "xterm");

  const auto not_executable = tmp.folder("not_executable");
  // This file has no execute bit and is still found. The Failures test shows that the start then
  // fails with Permission denied instead.
  write_file(not_executable / "wezterm", "", fs::perms::owner_read | fs::perms::owner_write);
  write_program(not_executable, "xterm");

  const auto empty = tmp.folder("empty");

  struct Case {
    const char* what;
    std::optional<std::string> path;
    const char* expected;
  } cases[] = {
      {"a directory named ghostty does not count", dir_named.string(), "xterm"},
      {"a link to an executable counts", linked.string(), "Ghostty"},
      {"a dangling link does not count", dangling.string(), "xterm"},
      {"a link to a directory does not count", link_to_dir.string(), "xterm"},
      {"execute permission is not checked", not_executable.string(), "WezTerm"},
      {"missing and empty folders", tmp.path.string() + "/missing:" + empty.string(), "(none)"},
      {"PATH unset", std::nullopt, "(none)"},
      {"PATH not UTF-8", linked.string() + ":/srv/caf\xff", "(none)"},
      {"later folder", empty.string() + ":" + linked.string(), "Ghostty"},
  };
  // In the non-UTF-8 case, the linked folder that comes first would give a hit. Nothing is found
  // anyway, so the whole PATH is refused rather than just its bad entry.
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(find_outside_terminal_in(c.path)), c.expected) << c.what;
  }
}

// With here as the working folder, only here holds a program. The program is found exactly when
// PATH contains an empty entry, whether that entry is the whole string, trailing, leading or
// between two colons.
TEST(OutsideTerminalSearch, AnEmptyEntryIsTheCurrentFolder) {
  TempDir tmp;
  const auto here = tmp.folder("here");
  write_program(here, "konsole");
  const auto other = tmp.folder("other");
  CwdGuard cwd(here);
  struct Case {
    std::string path;
    const char* expected;
  } cases[] = {
      {other.string(), "(none)"},
      {"", "Konsole"},
      {other.string() + ":", "Konsole"},
      {":" + other.string(), "Konsole"},
      {other.string() + "::" + other.string(), "Konsole"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(find_outside_terminal_in(c.path)), c.expected) << "PATH=" << c.path;
  }
}

// find_outside_terminal reads this process's PATH at each call. outside_terminal_name falls back
// to the table's generic row when nothing is found, including when PATH is unset.
TEST(OutsideTerminalSearch, ReadsThisProcessPathOnEveryCall) {
  TempDir tmp;
  const auto a = tmp.folder("a");
  const auto b = tmp.folder("b");
  write_program(a, "alacritty");
  write_program(b, "tilix");
  EnvGuard env;
  env.set("PATH", a.string());
  EXPECT_EQ(outside_terminal_name(),
            std::make_pair(std::string("Alacritty"), std::string("alacritty")));
  env.set("PATH", b.string());
  EXPECT_EQ(outside_terminal_name(), std::make_pair(std::string("Tilix"), std::string("tilix")));
  env.set("PATH", tmp.folder("empty").string());
  EXPECT_EQ(outside_terminal_name(),
            std::make_pair(std::string("tu terminal"), std::string("x-terminal-emulator")));
  env.set("PATH", std::nullopt);
  EXPECT_FALSE(find_outside_terminal());
  EXPECT_EQ(outside_terminal_name(),
            std::make_pair(std::string("tu terminal"), std::string("x-terminal-emulator")));
}

// ------------------------------------------------------------------ arguments

const OutsideTerminal& row(std::string_view program) {
  // Finds a table row by program name, and throws when no row matches, so a mistyped case fails
  // loudly.
  for (const auto& r : outside_terminals()) {
    if (r.program == program) return r;
  }
  throw std::logic_error("no row for " + std::string(program));
}

// Each row passes the folder in its own form. Rows with an empty list get no folder argument and
// rely on the working folder, which the real starts below show is set.
TEST(OutsideTerminalArgs, HowTheFolderIsPassed) {
  struct Case {
    const char* program;
    std::string folder;
    Words expected;
  } cases[] = {
      {"ghostty", "/srv/web", {"--working-directory=/srv/web"}},
      {"wezterm", "/srv/web", {"start", "--cwd", "/srv/web"}},
      {"kitty", "/srv/web", {"--directory", "/srv/web"}},
      {"alacritty", "/srv/web", {"--working-directory", "/srv/web"}},
      {"konsole", "/srv/web", {"--workdir", "/srv/web"}},
      {"gnome-terminal", "/srv/web", {"--working-directory=/srv/web"}},
      {"x-terminal-emulator", "/srv/web", {}},
      {"xterm", "/srv/web", {}},
      // The option is split, never the folder.
      {"kitty", "/srv/my web", {"--directory", "/srv/my web"}},
      {"wezterm", "/srv/my web", {"start", "--cwd", "/srv/my web"}},
      // Bytes that are not UTF-8 reach the emulator as U+FFFD.
      {"ghostty", "/srv/caf\xff", {"--working-directory=/srv/caf\xEF\xBF\xBD"}},
      {"kitty", "/srv/caf\xc3", {"--directory", "/srv/caf\xEF\xBF\xBD"}},
      {"xterm", "/srv/caf\xff", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outside_terminal_args(row(c.program), c.folder), c.expected)
        << c.program << " " << c.folder;
  }
}

// ------------------------------------------------------------------ start failures

TEST(OutsideTerminalStart, FailureTextsCarryTheErrorNumber) {
  // Every error the system reports carries its own number.
  for (int err = 1; err <= 133; ++err) {
    // The error numbers 1 to 133 are checked. The expected text is the system's own description
    // followed by " (os error N)".
    const std::string text = platform::os_error_text(err);
    EXPECT_EQ(start_failure_text(platform::os_error(err)),
              text + " (os error " + std::to_string(err) + ")");
  }
  // On Linux EACCES is 13 and ENOENT is 2, which gives the literal texts that the Failures test
  // expects.
  EXPECT_EQ(start_failure_text(platform::os_error(EACCES)), "Permission denied (os error 13)");
  EXPECT_EQ(start_failure_text(platform::os_error(ENOENT)),
            "No such file or directory (os error 2)");
  // Texts of our own making are no system error and stay as they are, even
  // when they read like one.
  EXPECT_EQ(start_failure_text(make_error("nul byte found in provided data")),
            "nul byte found in provided data");
  // The text matches a system description, but it carries no error code, so no suffix is added.
  // The suffix follows the code, not the wording.
  EXPECT_EQ(start_failure_text(make_error("Permission denied")), "Permission denied");
}

// A failed start keeps the number all the way from the child's side of the fork.
TEST(OutsideTerminalStart, SpawnFailuresKeepTheirNumber) {
  // Starting a program that does not exist fails, and the child reports ENOENT back to the caller.
  platform::Command missing{"/nonexistent/zorva-no-such-program"};
  auto child = missing.spawn();
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.failure().os_code, ENOENT);
  EXPECT_EQ(start_failure_text(child.failure()), "No such file or directory (os error 2)");

  // A working folder that cannot be entered also fails with ENOENT, even though /bin/true exists.
  platform::Command bad_folder{"/bin/true"};
  bad_folder.current_dir("/nonexistent/zorva-no-such-folder");
  auto in_bad_folder = bad_folder.spawn();
  ASSERT_FALSE(in_bad_folder.ok());
  EXPECT_EQ(in_bad_folder.failure().os_code, ENOENT);

  // The length 3 keeps the NUL inside the argument. The start is refused before it runs, with code
  // 0, so the text gets no number.
  platform::Command with_nul{std::string("/bin/true")};
  with_nul.arg(std::string("a\0b", 3));
  auto refused = with_nul.spawn();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().os_code, 0);
  EXPECT_EQ(start_failure_text(refused.failure()), "nul byte found in provided data");
}

// ------------------------------------------------------------------ real starts

// A stand-in emulator named kitty that writes down, per start, its command
// line, working folder, standard streams and environment, then a done marker.
// The streams are read before any redirection: the shell may redirect its own
// while it runs a command that has one.
constexpr std::string_view kRecorderScript = R"(#!/bin/sh
out="$(dirname "$0")/../log/$$"
in=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
stderr=$(readlink /proc/$$/fd/2)
printf '%s\n' "$in" > "$out.stdin"
printf '%s\n' "$stdout" > "$out.stdout"
printf '%s\n' "$stderr" > "$out.stderr"
cat /proc/$$/cmdline > "$out.cmdline"
readlink /proc/$$/cwd > "$out.cwd"
cat /proc/$$/environ > "$out.environ"
: > "$out.done"
)";

// The log folder sits beside bin, which matches the script's dirname($0)/../log path. tmp is
// declared first, so it exists before the default initializers of bin and log create their
// folders.
struct Recorder {
  TempDir tmp;
  fs::path bin = tmp.folder("bin");
  fs::path log = tmp.folder("log");

  Recorder() { write_file(bin / "kitty", std::string(kRecorderScript), fs::perms::owner_all); }

  struct Start {
    std::string pid;
    Words args;  // after the interpreter and the script's path
    std::string cwd, in, out, err;
    std::map<std::string, std::string> env;
  };

  // Drops the one trailing newline that printf or readlink adds, and leaves any other text as it
  // is.
  static std::string line(const fs::path& file) {
    std::string text = read_file(file);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // A NUL ends each word, and text after the last NUL is dropped. cmdline and environ end every
  // entry with a NUL, so nothing is lost; for example "a\0b\0" gives {"a", "b"}.
  static Words nul_split(const std::string& bytes) {
    Words words;
    std::string word;
    for (char c : bytes) {
      if (c == '\0') {
        words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return words;
  }

  // The one start written down, waited for.
  std::optional<Start> wait_one() const {
    // Polls the log every 20 ms for up to 10 s and returns the first .done marker it finds. The
    // script writes that marker last, so the other files are complete when it appears.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator(log)) {
        if (entry.path().extension() != ".done") continue;
        Start s;
        s.pid = entry.path().stem().string();
        const auto base = log / s.pid;
        Words cmdline = nul_split(read_file(base.string() + ".cmdline"));
        // Skips the interpreter and the script path. With fewer than two words, args stays empty.
        if (cmdline.size() >= 2) s.args.assign(cmdline.begin() + 2, cmdline.end());
        s.cwd = line(base.string() + ".cwd");
        s.in = line(base.string() + ".stdin");
        s.out = line(base.string() + ".stdout");
        s.err = line(base.string() + ".stderr");
        for (const auto& kv : nul_split(read_file(base.string() + ".environ"))) {
          const auto eq = kv.find('=');
          // Splits at the first '=' only, so a value that contains '=' stays whole.
          if (eq != std::string::npos) s.env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        return s;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

// Our standard input on a pipe for a while, so that a child that inherited it
// would show it, whatever stdin the test runner gave us.
class StdinOnAPipe {
 public:
  // fd 0 now reads from a fresh pipe, and the write end is kept open, so a child that inherited
  // stdin would report a pipe rather than the runner's own stdin. The local read end may close,
  // because fd 0 holds its own duplicate.
  StdinOnAPipe() : saved_(::dup(0)) {
    auto pipe = platform::make_pipe();
    if (!pipe || ::dup2(pipe->read.get(), 0) < 0) ADD_FAILURE() << "cannot replace stdin";
    if (pipe) write_end_ = std::move(pipe->write);
  }
  ~StdinOnAPipe() { ::dup2(saved_.get(), 0); }

 private:
  platform::Fd saved_;
  platform::Fd write_end_;
};

// Shows what this process's own descriptor points at. The test compares this with the child's
// stdout and stderr to show they were inherited.
std::string own_stream(int fd) {
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

// Whether the process is gone for good: exited and collected by its parent.
bool reaped_within(const std::string& pid, std::chrono::milliseconds limit) {
  // Polls every 20 ms. A zombie keeps its /proc entry, so the entry disappears only once the
  // parent has collected the exit status.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!fs::exists("/proc/" + pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(OutsideTerminalStart, StartsTheEmulatorInTheFolderWithACleanEnvironment) {
  Recorder rec;
  const auto project = rec.tmp.folder("project");
  const std::string image = "/tmp/.mount_zorvaot";
  EnvGuard env;
  // The PATH order is the recorder's bin, a folder inside the image, then /usr/bin and /bin. The
  // child must see the same list with only the image entry removed, giving rec.bin:/usr/bin:/bin.
  env.set("PATH", rec.bin.string() + ":" + image + "/usr/bin:/usr/bin:/bin");
  env.set("APPDIR", image);
  env.set("APPIMAGE", "/home/u/ZORVA.AppImage");
  env.set("OWD", "/home/u");
  env.set("ARGV0", "ZORVA.AppImage");
  env.set("ZORVA_TEST_DATA_DIRS", image + "/usr/share:/usr/share");
  env.set("ZORVA_TEST_INSIDE", image + "/usr/lib/thing.so");
  env.set("ZORVA_TEST_KEEP", "/usr/share::/opt");

  // Declared outside the block so the result outlives the stdin guard, which puts the real stdin
  // back before anything is checked.
  std::optional<Result<std::string>> opened;
  {
    StdinOnAPipe stdin_pipe;
    opened.emplace(open_outside_terminal(project.string()));
  }
  ASSERT_TRUE(*opened) << opened->error();
  EXPECT_EQ(opened->value(), "kitty");

  auto start = rec.wait_one();
  ASSERT_TRUE(start) << "the stand-in did not run";
  EXPECT_EQ(start->args, (Words{"--directory", project.string()}));
  EXPECT_EQ(start->cwd, project.string());
  // stdin is /dev/null even though this process's stdin was a pipe during the start, so standard
  // input is not inherited.
  EXPECT_EQ(start->in, "/dev/null");
  EXPECT_EQ(start->out, own_stream(1));
  EXPECT_EQ(start->err, own_stream(2));

  // Variables set to the image's paths or names are removed entirely. A list variable keeps its
  // entries outside the image, and ZORVA_TEST_KEEP, with no entry inside the image, comes through
  // unchanged, including its empty entry.
  for (const char* gone : {"APPDIR", "APPIMAGE", "OWD", "ARGV0", "ZORVA_TEST_INSIDE"}) {
    EXPECT_EQ(start->env.count(gone), 0u) << gone;
  }
  EXPECT_EQ(start->env["PATH"], rec.bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(start->env["ZORVA_TEST_DATA_DIRS"], "/usr/share");
  EXPECT_EQ(start->env["ZORVA_TEST_KEEP"], "/usr/share::/opt");
  EXPECT_EQ(start->env["HOME"], std::getenv("HOME") ? std::getenv("HOME") : "");

  EXPECT_TRUE(reaped_within(start->pid, 5s)) << "the emulator was left a zombie";
}

// The folder name holds a byte that is not UTF-8. The argument carries the replaced text, but the
// child's working folder is the exact original path, so the emulator still starts in the right
// place.
TEST(OutsideTerminalStart, AFolderThatIsNotUtf8IsTheExactWorkingFolder) {
  Recorder rec;
  const auto folder = rec.tmp.folder("caf\xff");
  EnvGuard env;
  env.set("PATH", rec.bin.string() + ":/usr/bin:/bin");
  auto opened = open_outside_terminal(folder.string());
  ASSERT_TRUE(opened) << opened.error();
  auto start = rec.wait_one();
  ASSERT_TRUE(start) << "the stand-in did not run";
  EXPECT_EQ(start->args, (Words{"--directory", rec.tmp.path.string() + "/caf\xEF\xBF\xBD"}));
  EXPECT_EQ(start->cwd, folder.string());
  EXPECT_TRUE(reaped_within(start->pid, 5s));
}

// Each case sets PATH and expects one error text. A found but non-executable program gives
// Permission denied, a missing working folder gives No such file or directory, and an empty folder
// or an unset PATH gives the fixed not-found text.
TEST(OutsideTerminalStart, Failures) {
  TempDir tmp;
  const auto no_exec = tmp.folder("no_exec");
  write_file(no_exec / "kitty", "#!/bin/sh\nexit 0\n",
             fs::perms::owner_read | fs::perms::owner_write);
  const auto fine = tmp.folder("fine");
  write_program(fine, "xterm");
  const auto project = tmp.folder("project");

  struct Case {
    const char* what;
    std::optional<std::string> path;
    std::string folder;
    std::string expected;
  } cases[] = {
      {"not executable", no_exec.string(), project.string(), "Permission denied (os error 13)"},
      {"no such working folder", fine.string(), (tmp.path / "missing").string(),
       "No such file or directory (os error 2)"},
      {"no emulator", tmp.folder("empty").string(), project.string(),
       "No encontré una terminal en esta computadora."},
      {"PATH unset", std::nullopt, project.string(),
       "No encontré una terminal en esta computadora."},
  };
  EnvGuard env;
  for (const auto& c : cases) {
    env.set("PATH", c.path);
    auto opened = open_outside_terminal(c.folder);
    ASSERT_FALSE(opened) << c.what << ": started " << *opened;
    EXPECT_EQ(opened.error(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace zorva
