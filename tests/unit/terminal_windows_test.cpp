// Terminal windows' own rules: reading a window label back, the page address and
// the window title.
#include "terminal/terminal_windows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorva {
namespace {

struct AddressCase {
  std::uint32_t id;
  std::string title;
  bool solo;
  std::string address;
};

TEST(TerminalWindowAddress, Table) {
  const std::vector<AddressCase> cases = {
      {7, "bash \xC2\xB7 web", false, "terminal.html?id=7&title=bash+%C2%B7+web&solo=0"},
      {1, "zsh", true, "terminal.html?id=1&title=zsh&solo=1"},
      {0, "", false, "terminal.html?id=0&title=&solo=0"},
      {4294967295u, "bash 2 \xC2\xB7 ", true,
       "terminal.html?id=4294967295&title=bash+2+%C2%B7+&solo=1"},
      // The four marks that stay as they are, and those that do not.
      {12, "a*b-c.d_e", false, "terminal.html?id=12&title=a*b-c.d_e&solo=0"},
      {12, "~!'()", false, "terminal.html?id=12&title=%7E%21%27%28%29&solo=0"},
      // What would break the query: its own separators, "+" and "%".
      {3, "x&solo=1", false, "terminal.html?id=3&title=x%26solo%3D1&solo=0"},
      {3, "1+1 50%", false, "terminal.html?id=3&title=1%2B1+50%25&solo=0"},
      {3, "/srv/w#e?b", false, "terminal.html?id=3&title=%2Fsrv%2Fw%23e%3Fb&solo=0"},
      // Upper-case hexadecimal, every byte of a multi-byte character.
      {9, "fish \xC2\xB7 caf\xC3\xA9 \xF0\x9F\x98\x80", false,
       "terminal.html?id=9&title=fish+%C2%B7+caf%C3%A9+%F0%9F%98%80&solo=0"},
      {9, "tab\there", false, "terminal.html?id=9&title=tab%09here&solo=0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_window_address(c.id, c.title, c.solo), c.address)
        << "id " << c.id << ", title \"" << c.title << "\", solo " << c.solo;
  }
}

struct LabelCase {
  const char* label;
  std::optional<std::uint32_t> number;
};

TEST(TerminalWindowLabel, ReadingALabelBack) {
  const std::vector<LabelCase> cases = {
      {"terminal-7", 7u},
      {"terminal-0", 0u},
      {"terminal-123456", 123456u},
      {"terminal-+7", 7u},
      {"terminal-007", 7u},
      {"terminal-4294967295", 4294967295u},
      {"terminal-4294967296", std::nullopt},
      {"terminal-99999999999999999999", std::nullopt},
      {"terminal-", std::nullopt},
      {"terminal-+", std::nullopt},
      {"terminal-++7", std::nullopt},
      {"terminal-+-7", std::nullopt},
      {"terminal--7", std::nullopt},
      {"terminal-7x", std::nullopt},
      {"terminal-x7", std::nullopt},
      {"terminal- 7", std::nullopt},
      {"terminal-7 ", std::nullopt},
      {"terminal-7\n", std::nullopt},
      {"terminal-0x10", std::nullopt},
      {"terminal-1e3", std::nullopt},
      {"terminal-7.0", std::nullopt},
      {"terminal-\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {"Terminal-7", std::nullopt},
      {"TERMINAL-7", std::nullopt},
      {"terminal7", std::nullopt},
      {"terminal", std::nullopt},
      {"xterminal-7", std::nullopt},
      {" terminal-7", std::nullopt},
      {"main", std::nullopt},
      {"zorva-7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_label_number(c.label), c.number) << "\"" << c.label << "\"";
  }
}

// A label made from any session number reads back as that number.
TEST(TerminalWindowLabel, NumbersRoundTrip) {
  for (std::uint32_t n : {0u, 1u, 9u, 10u, 65535u, 65536u, 2147483648u, 4294967294u, 4294967295u}) {
    EXPECT_EQ(terminal_label_number("terminal-" + std::to_string(n)), n);
  }
}

struct TitleCase {
  std::string session_title;
  std::string folder;
  std::string title;
};

TEST(TerminalWindowTitle, Table) {
  const std::string dot = " \xC2\xB7 ";  // the joiner: blank, U+00B7, blank
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<TitleCase> cases = {
      {"bash", "/home/u/web", "bash" + dot + "web"},
      {"bash 2", "/home/u/web/", "bash 2" + dot + "web"},
      {"bash", "/home/u//web", "bash" + dot + "web"},
      {"bash", "/home/u/web/.", "bash" + dot + "web"},
      {"zsh", "web", "zsh" + dot + "web"},
      {"bash", "/", "bash \xC2\xB7 "},
      {"bash", "//", "bash" + dot},
      {"bash", "", "bash" + dot},
      {"bash", "/home/u/..", "bash" + dot},
      // A folder name that is not UTF-8: each bad run becomes U+FFFD.
      {"bash", "/srv/caf\xE9", "bash" + dot + "caf" + R},
      {"bash", "/srv/\xFF\xFEx", "bash" + dot + R + R + "x"},
      {"bash", "/srv/a\xE2\x82z", "bash" + dot + "a" + R + "z"},
      {"bash", "/srv/\xC3\xB1o\xC3\xB1o", "bash" + dot + "\xC3\xB1o\xC3\xB1o"},
      // Only the last component is decoded; the session's title passes as it is.
      {"sh\xC3\xA9ll", "/m\xFF/web", "sh\xC3\xA9ll" + dot + "web"},
      {"Terminal", "/home/u/my project", "Terminal" + dot + "my project"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_window_title(c.session_title, c.folder), c.title)
        << "\"" << c.session_title << "\" in \"" << c.folder << "\"";
  }
}

TEST(TerminalWindowTitle, RootFolderEndsInTheJoiner) {
  const std::string title = terminal_window_title("bash", "/");
  const std::string joiner = " \xC2\xB7 ";
  ASSERT_GE(title.size(), joiner.size());
  EXPECT_EQ(title.substr(title.size() - joiner.size()), joiner);
  EXPECT_EQ(title, "bash \xC2\xB7 ");
}

}  // namespace
}  // namespace zorva
