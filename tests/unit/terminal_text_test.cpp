// The text rules of terminal sessions: UTF-8 pieces from raw reads, the scrollback
// cap, folder identity and session titles.
#include "terminal/terminal_text.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zorva {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes shown as \xNN where they are not printable ASCII, so a failure says which.
std::string shown(const std::string& bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// ------------------------------------------------------------------ Utf8Carry

struct Character {
  const char* name;
  std::string bytes;
};

// Characters of every length, with the ones at the edges of the second byte's
// allowed range (where a split prefix must still count as a possible character).
const std::vector<Character> kCharacters = {
    {"U+00F3 ó", "\xC3\xB3"},
    {"U+0080", "\xC2\x80"},
    {"U+07FF", "\xDF\xBF"},
    {"U+20AC €", "\xE2\x82\xAC"},
    {"U+0800", "\xE0\xA0\x80"},
    {"U+D7FF", "\xED\x9F\xBF"},
    {"U+E000", "\xEE\x80\x80"},
    {"U+FFFD", "\xEF\xBF\xBD"},
    {"U+1F600 😀", "\xF0\x9F\x98\x80"},
    {"U+10000", "\xF0\x90\x80\x80"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
};

TEST(Utf8Carry, CharacterSplitAcrossTwoReadsAtEveryOffset) {
  for (const auto& ch : kCharacters) {
    for (std::size_t at = 0; at <= ch.bytes.size(); ++at) {
      SCOPED_TRACE(std::string(ch.name) + " split after byte " + std::to_string(at));
      Utf8Carry carry;
      const std::string before = "ab\xC3\xB1";  // "abñ": text before it may be multi-byte too
      const std::string after = "cd";
      std::string first = carry.push(before + ch.bytes.substr(0, at));
      const bool whole_in_first = at == ch.bytes.size();
      // The first piece holds only the text before the character, unless it came whole.
      EXPECT_EQ(shown(first), shown(whole_in_first ? before + ch.bytes : before));
      EXPECT_EQ(carry.pending(), whole_in_first ? 0u : at);
      // The second piece starts with the character, delivered once.
      std::string second = carry.push(ch.bytes.substr(at) + after);
      EXPECT_EQ(shown(second), shown(whole_in_first ? after : ch.bytes + after));
      EXPECT_EQ(carry.pending(), 0u);
    }
  }
}

TEST(Utf8Carry, CharacterFedOneByteAtATime) {
  for (const auto& ch : kCharacters) {
    SCOPED_TRACE(ch.name);
    Utf8Carry carry;
    std::string got;
    for (std::size_t i = 0; i + 1 < ch.bytes.size(); ++i) {
      got += carry.push(ch.bytes.substr(i, 1));
      EXPECT_EQ(got, "") << "after byte " << i;
      EXPECT_EQ(carry.pending(), i + 1);
    }
    EXPECT_EQ(shown(carry.push(ch.bytes.substr(ch.bytes.size() - 1))), shown(ch.bytes));
    EXPECT_EQ(carry.pending(), 0u);
  }
}

TEST(Utf8Carry, EmptyReadKeepsWhatIsPending) {
  Utf8Carry carry;
  EXPECT_EQ(carry.push(""), "");
  EXPECT_EQ(carry.push("x\xE2\x82"), "x");
  EXPECT_EQ(carry.push(""), "");
  EXPECT_EQ(carry.pending(), 2u);
  EXPECT_EQ(shown(carry.push("\xAC")), shown("\xE2\x82\xAC"));
}

// One read into a fresh carry: the text it gives and what stays pending.
struct OneRead {
  const char* what;
  std::string bytes;
  std::string text;
  std::size_t pending;
};

TEST(Utf8Carry, OneReadTable) {
  const std::string R = kReplacement;
  // One case a line; split literals keep a hex escape from eating the next letter.
  // clang-format off
  const std::vector<OneRead> cases = {
      {"plain text passes whole", "ls -la\r\n", "ls -la\r\n", 0},
      {"escape sequences pass whole", "\x1b[1;32mok\x1b[0m", "\x1b[1;32mok\x1b[0m", 0},
      {"0xFF inside text", "a\xFF" "b", "a" + R + "b", 0},
      {"0xFF and an unfinished character: two replacements", "a\xFF" "b\xC3", "a" + R + "b" + R, 0},
      {"an unfinished 3-byte character after an invalid byte", "\xFE" "x\xE2\x82", R + "x" + R, 0},
      {"a lone 0xC3 is held back", "\xC3", "", 1},
      {"text then a lone 0xC3", "hola \xC3", "hola ", 1},
      {"0xC3 followed by ASCII is not a character", "\xC3" "a", R + "a", 0},
      {"a lone continuation byte", "a\x80" "b", "a" + R + "b", 0},
      {"a run of continuation bytes, one replacement each", "\x80\x80\x80\x80", R + R + R + R, 0},
      {"an unfinished 4-byte character of three bytes", "z\xF0\x9F\x98", "z", 3},
      {"an unfinished 4-byte character of two bytes", "z\xF4\x8F", "z", 2},
      {"a lone E0 may still become U+0800..U+0FFF", "z\xE0", "z", 1},
      {"a lone ED may still become U+D000..U+D7FF", "z\xED", "z", 1},
      {"a lone F4 may still become a character", "z\xF4", "z", 1},
      // Prefixes that no continuation can make valid are not held back.
      {"overlong prefix E0 80", "a\xE0\x80", "a" + R + R, 0},
      {"overlong prefix E0 9F", "a\xE0\x9F", "a" + R + R, 0},
      {"surrogate prefix ED A0", "a\xED\xA0", "a" + R + R, 0},
      {"surrogate prefix ED BF", "a\xED\xBF", "a" + R + R, 0},
      {"overlong prefix F0 80", "a\xF0\x80", "a" + R + R, 0},
      {"overlong prefix F0 8F 80", "a\xF0\x8F\x80", "a" + R + R + R, 0},
      {"above U+10FFFF: F4 90", "a\xF4\x90", "a" + R + R, 0},
      {"overlong lead C0", "a\xC0", "a" + R, 0},
      {"overlong lead C1", "a\xC1", "a" + R, 0},
      {"lead F5 is never valid", "a\xF5", "a" + R, 0},
      {"lead FF at the end", "a\xFF", "a" + R, 0},
      {"an encoded surrogate in full", "a\xED\xA0\x80" "b", "a" + R + R + R + "b", 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Utf8Carry carry;
    EXPECT_EQ(shown(carry.push(c.bytes)), shown(c.text));
    EXPECT_EQ(carry.pending(), c.pending);
  }
}

// After an invalid read nothing is carried over: the bytes that were pending were
// replaced, and the next read starts afresh.
TEST(Utf8Carry, InvalidReadLeavesNothingPending) {
  Utf8Carry carry;
  const std::string bad_then_unfinished = std::string("a\xFF") + "b\xC3";
  EXPECT_EQ(shown(carry.push(bad_then_unfinished)), shown("a" + kReplacement + "b" + kReplacement));
  EXPECT_EQ(carry.pending(), 0u);
  // 0xB3 would have finished "ó"; alone it is an invalid byte.
  EXPECT_EQ(shown(carry.push(std::string("\xB3") + "c")), shown(kReplacement + "c"));
}

// A held-back lead followed by bytes that cannot continue it: the whole pending
// buffer is decoded with replacement, the good text after it kept.
TEST(Utf8Carry, HeldBackLeadThatNeverCompletes) {
  Utf8Carry carry;
  EXPECT_EQ(carry.push("x\xE2\x82"), "x");
  EXPECT_EQ(shown(carry.push("y\xC3\xB3")), shown(kReplacement + "y\xC3\xB3"));
  EXPECT_EQ(carry.pending(), 0u);

  Utf8Carry lead_then_lead;
  EXPECT_EQ(lead_then_lead.push("\xC3"), "");
  EXPECT_EQ(shown(lead_then_lead.push("\xC3")), shown(kReplacement + kReplacement));
  EXPECT_EQ(lead_then_lead.pending(), 0u);
}

// A lone lead byte is all the output there is: it stays pending, and nothing gives
// it out later.
TEST(Utf8Carry, LoneLeadAtTheEndIsNeverDelivered) {
  Utf8Carry carry;
  EXPECT_EQ(carry.push("\xC3"), "");
  EXPECT_EQ(carry.pending(), 1u);
  EXPECT_EQ(carry.push(""), "");
  EXPECT_EQ(carry.pending(), 1u);
}

// ------------------------------------------------------------------ trim_scrollback

constexpr std::size_t kFull = 262140;  // the scrollback before the 10-byte piece
const std::string kPiece = "0123456789";

TEST(Scrollback, CapIsTwoHundredFiftySixKibibytes) {
  EXPECT_EQ(kScrollbackCap, 262144u);
}

// 262,140 + 10 bytes: 6 over the cap. The cut moves on past continuation bytes when
// it lands inside a character placed at `at`.
struct TrimCase {
  const char* what;
  std::size_t at;     // where the character starts in the scrollback
  std::string bytes;  // the character
  std::size_t cut;    // bytes dropped from the front
};

TEST(Scrollback, CutLandsInsideACharacter) {
  const std::vector<TrimCase> cases = {
      {"ASCII only: exactly the overflow", 0, "x", 6},
      {"a character ending before the cut", 4, "\xC3\xB3", 6},
      {"a 2-byte character starting at the cut", 6, "\xC3\xB3", 6},
      {"the cut on the 2nd byte of 2", 5, "\xC3\xB3", 7},
      {"the cut on the 3rd byte of 3", 4, "\xE2\x82\xAC", 7},
      {"the cut on the 2nd byte of 3", 5, "\xE2\x82\xAC", 8},
      {"a 3-byte character starting at the cut", 6, "\xE2\x82\xAC", 6},
      {"the cut on the 4th byte of 4", 3, "\xF0\x9F\x98\x80", 7},
      {"the cut on the 3rd byte of 4", 4, "\xF0\x9F\x98\x80", 8},
      {"the cut on the 2nd byte of 4", 5, "\xF0\x9F\x98\x80", 9},
      {"a 4-byte character starting at the cut", 6, "\xF0\x9F\x98\x80", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string scrollback(kFull, 'x');
    scrollback.replace(c.at, c.bytes.size(), c.bytes);
    const std::string whole = scrollback + kPiece;
    scrollback += kPiece;
    trim_scrollback(scrollback);
    EXPECT_EQ(scrollback.size(), whole.size() - c.cut);
    EXPECT_TRUE(scrollback == whole.substr(c.cut)) << "the kept bytes are not the newest ones";
    EXPECT_LE(scrollback.size(), kScrollbackCap);
    ASSERT_FALSE(scrollback.empty());
    EXPECT_NE(static_cast<unsigned char>(scrollback[0]) & 0xC0, 0x80)
        << "starts inside a character";
  }
}

TEST(Scrollback, PieceLargerThanTheCapKeepsItsNewestBytes) {
  std::string piece(kScrollbackCap + 5, 'y');
  piece.replace(4, 3, "\xE2\x82\xAC");
  std::string scrollback = "old";
  scrollback += piece;
  const std::string whole = scrollback;
  trim_scrollback(scrollback);
  // 3 + cap + 5 bytes: the cut is at 8, inside "€" (bytes 7..9), moved to 10.
  EXPECT_EQ(scrollback.size(), whole.size() - 10);
  EXPECT_TRUE(scrollback == whole.substr(10));
}

TEST(Scrollback, AllContinuationTailLeavesItEmpty) {
  // From the cut position to the end every byte is a continuation byte.
  std::string scrollback(6, 'x');
  scrollback.append(kScrollbackCap, '\x80');
  trim_scrollback(scrollback);
  EXPECT_EQ(scrollback.size(), 0u);

  std::string mixed = "abc";
  mixed.append(kScrollbackCap + 1, '\xBF');  // cut at 4: within the run
  trim_scrollback(mixed);
  EXPECT_EQ(mixed.size(), 0u);
}

TEST(Scrollback, UnderOrAtTheCapUntouched) {
  std::string at_cap(kScrollbackCap - 4, 'z');
  at_cap += "\xF0\x9F\x98\x80";
  std::vector<std::string> cases = {
      "",
      "a",
      "\xC3\xB3",
      std::string(kFull, 'q'),
      at_cap,
      // Even a front that is not a character start stays when nothing is over.
      std::string("\xB3") + "abc",
  };
  for (const auto& original : cases) {
    std::string scrollback = original;
    trim_scrollback(scrollback);
    EXPECT_TRUE(scrollback == original) << "size " << original.size();
  }
}

TEST(Scrollback, OneByteOverDropsOneCharacter) {
  std::string over = "\xC3\xB3" + std::string(kScrollbackCap - 1, 'k');  // cap + 1 bytes
  trim_scrollback(over);
  EXPECT_EQ(over, std::string(kScrollbackCap - 1, 'k'));

  std::string ascii = "a" + std::string(kScrollbackCap, 'k');
  trim_scrollback(ascii);
  EXPECT_EQ(ascii, std::string(kScrollbackCap, 'k'));
}

TEST(Scrollback, SmallCapFollowsTheSameRule) {
  struct Case {
    std::string in;
    std::size_t cap;
    std::string out;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"abcdef", 4, "cdef"},
      {"a\xC3\xB3" "def", 4, "def"},          // cut at 2: 2nd byte of ó
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // cut at 2: inside the first €
      {"ab\x80\x80", 1, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string s = c.in;
    trim_scrollback(s, c.cap);
    EXPECT_EQ(shown(s), shown(c.out)) << shown(c.in) << " cap " << c.cap;
  }
}

// The session's ring must keep exactly what the rule above keeps, piece after
// piece, however the pieces fall against the ring's end.
TEST(Scrollback, RingKeepsWhatTheRuleKeeps) {
  const std::vector<std::string> kinds = {
      "a", "bc\r\n", "\xC3\xB3", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xBF\xBF"};
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (std::size_t cap : {std::size_t{1}, std::size_t{4}, std::size_t{7}, std::size_t{64},
                          std::size_t{1000}, kScrollbackCap}) {
    Scrollback ring(cap);
    std::string reference;
    for (int step = 0; step < 400; ++step) {
      std::string piece;
      // Mostly small pieces, now and then one as large as the cap or larger.
      std::size_t want =
          next(10) == 0 ? cap + next(static_cast<std::uint32_t>(cap) + 2)
                        : next(static_cast<std::uint32_t>(std::min<std::size_t>(cap, 9000)) + 1);
      while (piece.size() < want) piece += kinds[next(static_cast<std::uint32_t>(kinds.size()))];
      reference += piece;
      trim_scrollback(reference, cap);
      ring.append(piece);
      ASSERT_EQ(ring.size(), reference.size()) << "cap " << cap << ", step " << step;
      ASSERT_TRUE(ring.text() == reference) << "cap " << cap << ", step " << step;
    }
  }
}

TEST(Scrollback, RingTable) {
  struct Case {
    std::size_t cap;
    std::vector<std::string> pieces;
    std::string out;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {4, {}, ""},
      {4, {"ab", "cd"}, "abcd"},
      {4, {"ab", "cd", "e"}, "bcde"},
      {4, {"abc", "\xC3\xB3"}, "bc\xC3\xB3"},         // wraps round the ring's end
      {4, {"abc", "\xE2\x82\xAC"}, "c\xE2\x82\xAC"},
      {4, {"\xE2\x82\xAC", "xy"}, "xy"},            // the cut lands on a continuation byte
      {4, {"abcdefgh"}, "efgh"},                       // one piece over the cap
      {4, {"ab\xE2\x82\xAC" "cd"}, "cd"},             // over the cap, cut inside a character
      {4, {"a", "bc\xE2\x82\xAC"}, "c\xE2\x82\xAC"},
      {3, {"\x80\x80\x80\x80"}, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    Scrollback ring(c.cap);
    for (const auto& p : c.pieces) ring.append(p);
    EXPECT_EQ(shown(ring.text()), shown(c.out)) << "cap " << c.cap;
    EXPECT_EQ(ring.empty(), c.out.empty());
  }
}

// ------------------------------------------------------------------ same_folder

struct FolderPair {
  const char* a;
  const char* b;
  bool same;
};

TEST(SameFolder, Table) {
  const std::vector<FolderPair> cases = {
      {"/home/u/web", "/home/u/web", true},
      {"/home/u/web", "/home/u/web/", true},
      {"/home/u/web", "/home/u//web", true},
      {"/home/u/web", "/home/u/web//", true},
      {"/home/u/web", "//home///u/web", true},
      {"/home/u/web", "/home/u/Web", false},
      {"/home/u/web", "/home/u/web2", false},
      {"/home/u/web", "/home/u/we", false},
      {"/home/u/web", "/home/u/web ", false},
      {"/home/u/web", "/home/u", false},
      {"/home/u/web", "/home/u/web/x", false},
      // "." is dropped everywhere but at the front of a relative path.
      {"/a/./b", "/a/b", true},
      {"/a/b/.", "/a/b", true},
      {"/./a", "/a", true},
      {"a/./b", "a/b", true},
      {"a/.", "a", true},
      {"./a", "a", false},
      {"./a", ".//a", true},
      {"./a/./b", "./a/b", true},
      {".", "./", true},
      {".", "", false},
      // ".." is a component like any other: nothing is resolved.
      {"/a/../b", "/b", false},
      {"/a/b/..", "/a", false},
      {"/a/b/..", "/a/b/../", true},
      // Relative and absolute never meet.
      {"home/u/web", "/home/u/web", false},
      {"web", "/web", false},
      {"/", "//", true},
      {"/", "/.", true},
      {"/", "", false},
      {"", "", true},
      // Bytes are compared as they are: no Unicode folding.
      {"/srv/caf\xC3\xA9", "/srv/caf\xC3\xA9/", true},
      {"/srv/caf\xC3\xA9", "/srv/cafe\xCC\x81", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_folder(c.a, c.b), c.same) << "\"" << c.a << "\" vs \"" << c.b << "\"";
    EXPECT_EQ(same_folder(c.b, c.a), c.same) << "\"" << c.b << "\" vs \"" << c.a << "\"";
    // The key behind the session bounds takes the same paths as one folder.
    EXPECT_EQ(folder_key(c.a) == folder_key(c.b), c.same)
        << "\"" << c.a << "\" vs \"" << c.b << "\"";
  }
}

// ------------------------------------------------------------------ session_title

struct TitleCase {
  const char* shell;
  std::size_t in_project;
  const char* title;
};

TEST(SessionTitle, Table) {
  const std::vector<TitleCase> cases = {
      {"/bin/bash", 0, "bash"},
      {"/bin/bash", 1, "bash 2"},
      {"/bin/bash", 2, "bash 3"},
      {"/usr/local/bin/fish", 9, "fish 10"},
      {"/usr/bin/zsh", 0, "zsh"},
      {"zsh", 0, "zsh"},
      {"zsh", 1, "zsh 2"},
      {"/usr/bin/zsh/", 0, "zsh"},
      {"/usr/bin//zsh", 0, "zsh"},
      {"/usr/bin/./zsh", 0, "zsh"},
      {"/usr/bin/.", 0, "bin"},
      {"/", 0, "shell"},
      {"/", 1, "shell 2"},
      {"//", 0, "shell"},
      {"/bin/..", 0, "shell"},
      {"..", 0, "shell"},
      {"/bin/bash/..", 3, "shell 4"},
      {".", 0, "shell"},
      {"", 0, "shell"},
      {"/opt/sh\xC3\xA9ll", 0, "sh\xC3\xA9ll"},
      {"/opt/my shell", 1, "my shell 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_title(c.shell, c.in_project), c.title)
        << "\"" << c.shell << "\" with " << c.in_project << " sessions";
  }
}

}  // namespace
}  // namespace zorva
