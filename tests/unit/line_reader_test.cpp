#include "platform/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf8.hpp"

namespace zorva::platform {
namespace {

// A reader on a real pipe; `bytes` is written by a thread of its own (so
// more than a pipe holds can be sent) and the write end then closed.
struct Fed {
  LineReader reader;
  std::jthread writer;
};

Fed feed(std::string bytes) {
  auto pipe = make_pipe();
  EXPECT_TRUE(pipe.ok());
  std::jthread writer([w = std::move(pipe->write), bytes = std::move(bytes)] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(w.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
  return Fed{LineReader(std::move(pipe->read)), std::move(writer)};
}

// Reads to the end; an error shows up as "<error: text>" in the list.
std::vector<std::string> read_all(LineReader& reader) {
  std::vector<std::string> lines;
  for (int guard = 0; guard < 1000; ++guard) {
    auto line = reader.read_line();
    if (!line.ok()) {
      lines.push_back("<error: " + line.error() + ">");
      continue;
    }
    if (!*line) return lines;
    lines.push_back(**line);
  }
  ADD_FAILURE() << "no end of stream";
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsLinesTable) {
  struct Case {
    std::string input;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"last without newline", {"last without newline"}},
      {"a\nb", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"\r\n", {""}},
      {"two cr\r\r\n", {"two cr\r"}},
      {"cr alone\rinside\n", {"cr alone\rinside"}},
      {"trailing cr without newline\r", {"trailing cr without newline\r"}},
      {"ñandú ☕ 🚀\n", {"ñandú ☕ 🚀"}},
      {"Listening on http://127.0.0.1:4100/?ficha=x\r\nready\n",
       {"Listening on http://127.0.0.1:4100/?ficha=x", "ready"}},
  };
  for (auto& c : cases) {
    auto fed = feed(c.input);
    EXPECT_EQ(read_all(fed.reader), c.lines) << '"' << c.input << '"';
  }
}

TEST(LineReader, LinesLongerThanTheBuffer) {
  const std::string long_line(3 * LineReader::kBufferSize + 123, 'x');
  const std::string exact(LineReader::kBufferSize, 'y');
  auto fed = feed(long_line + "\n" + exact + "\r\n" + long_line);
  EXPECT_EQ(read_all(fed.reader), (Lines{long_line, exact, long_line}));
}

TEST(LineReader, LineEndSplitAcrossReads) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  auto put = [&](std::string_view s) {
    ASSERT_EQ(::write(pipe->write.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  // The first read can only get "abc\r"; the "\n" that makes it a line end
  // arrives in a later read.
  put("abc\r");
  LineReader reader(std::move(pipe->read));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    put("\nnext");
    pipe->write.reset();
  });
  Lines lines = read_all(reader);
  late.join();
  EXPECT_EQ(lines, (Lines{"abc", "next"}));
}

TEST(LineReader, BytesThatAreNotUtf8PassAsTheyAre) {
  // A child's output is its own business: no line is refused or altered,
  // and the lines after one that is not UTF-8 keep coming.
  auto fed = feed("good\nbad \xFF byte\r\nafter\n\xC3");
  EXPECT_EQ(read_all(fed.reader), (Lines{"good", "bad \xFF byte", "after", "\xC3"}));
}

// Pieces written compactly: "<" when the piece starts a line, ">" when it
// ends one, so "<abc>" is a whole line and "<ab", "c>" the same line in two.
std::vector<std::string> read_pieces(LineReader& reader) {
  std::vector<std::string> out;
  LinePiece p;
  for (int guard = 0; guard < 100000; ++guard) {
    auto more = reader.read_piece(p);
    if (!more.ok()) {
      out.push_back("<error: " + more.error() + ">");
      return out;
    }
    if (!*more) return out;
    EXPECT_EQ(p.whole(), p.first && p.last);
    out.push_back((p.first ? "<" : "") + p.bytes + (p.last ? ">" : ""));
  }
  ADD_FAILURE() << "no end of stream";
  return out;
}

TEST(LineReader, LinesLongerThanTheCapComeInPiecesTable) {
  constexpr std::size_t cap = 4;
  struct Case {
    std::string input;
    Lines pieces;
  } cases[] = {
      {"abc\n", {"<abc>"}},
      {"abcd\n", {"<abcd>"}},  // exactly the cap is still whole
      {"abcd", {"<abcd>"}},    // also at the end of the stream
      {"abcde\n", {"<abcd", "e>"}},
      {"abcdefgh\n", {"<abcd", "efgh>"}},
      {"abcdefgh", {"<abcd", "efgh>"}},
      {"abcdefghi", {"<abcd", "efgh", "i>"}},
      {"abcdefghi\nxy\n", {"<abcd", "efgh", "i>", "<xy>"}},
      // The "\r" of a line end never stays behind in an earlier piece's text.
      {"abc\r\n", {"<abc>"}},
      {"abcd\r\n", {"<abcd", ">"}},
      {"abcdefg\r\nz\n", {"<abcd", "efg>", "<z>"}},
      {"ab\rcd\n", {"<ab\rc", "d>"}},
      {"abc\rdef", {"<abc\r", "def>"}},
      {"\n\n", {"<>", "<>"}},
      {"\xFF\xFE\xFD\xFC\xFB\n", {"<\xFF\xFE\xFD\xFC", "\xFB>"}},
      // A character cut at the cap: bytes, not characters, are counted.
      {"ab\xC3\xB1"
       "c\n",
       {"<ab\xC3\xB1", "c>"}},
      {"abc\xC3\xB1\n", {"<abc\xC3", "\xB1>"}},
  };
  for (auto& c : cases) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe.ok());
    std::jthread writer([w = std::move(pipe->write), bytes = c.input] {
      (void)!::write(w.get(), bytes.data(), bytes.size());
    });
    LineReader reader(std::move(pipe->read), cap);
    EXPECT_EQ(read_pieces(reader), c.pieces) << testing::PrintToString(c.input);
  }
}

TEST(LineReader, AnEndlessLineKeepsEveryPieceWithinTheCap) {
  // Ten mebibytes without a line end, then a short line: nothing held is
  // ever larger than the cap, and the pieces put together are the line.
  std::string huge((10 << 20) + 5, 'x');
  for (std::size_t i = 0; i < huge.size(); i += 4093) huge[i] = static_cast<char>('a' + i % 26);
  auto fed = feed(huge + "\r\nnext\n");
  std::string joined;
  std::size_t pieces = 0;
  const char* storage = nullptr;
  LinePiece p;
  for (;;) {
    auto more = fed.reader.read_piece(p);
    ASSERT_TRUE(more.ok());
    ASSERT_TRUE(*more);
    ASSERT_LE(p.bytes.size(), LineReader::kMaxPiece);
    // The same storage serves every piece once it has grown to the cap.
    if (pieces == 0) {
      storage = p.bytes.data();
    } else {
      EXPECT_EQ(p.bytes.data(), storage);
    }
    EXPECT_EQ(p.first, pieces == 0);
    EXPECT_FALSE(p.whole());
    joined += p.bytes;
    ++pieces;
    if (p.last) break;
  }
  EXPECT_EQ(joined, huge);
  EXPECT_EQ(pieces, (huge.size() + LineReader::kMaxPiece - 1) / LineReader::kMaxPiece);
  EXPECT_EQ(read_all(fed.reader), (Lines{"next"}));
}

TEST(LineReader, ReadFailureIsReportedWithTheSystemText) {
  // A write-only descriptor cannot be read from.
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  LineReader reader(std::move(pipe->write));
  auto line = reader.read_line();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error(), "Bad file descriptor");
}

TEST(LineReader, MovedReaderKeepsWhatItBuffered) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  const std::string all = "address http://127.0.0.1:4100/\nsecond\nthird\n";
  ASSERT_EQ(::write(pipe->write.get(), all.data(), all.size()), static_cast<ssize_t>(all.size()));
  pipe->write.reset();

  LineReader first(std::move(pipe->read));
  auto line = first.read_line();
  ASSERT_TRUE(line.ok() && *line);
  EXPECT_EQ(**line, "address http://127.0.0.1:4100/");

  // The first read took the whole stream into the buffer; the rest must
  // reach whoever holds the reader next, on another thread.
  Lines rest;
  std::thread pump([r = std::move(first), &rest]() mutable { rest = read_all(r); });
  pump.join();
  EXPECT_EQ(rest, (Lines{"second", "third"}));
}

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xB1", true},               // ñ
      {"\xE2\x82\xAC", true},           // €
      {"\xF0\x9F\x9A\x80", true},       // 🚀
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\xEF\xBB\xBF", true},           // BOM is a character like any other
      {std::string("a\0b", 3), true},   // NUL is valid UTF-8
      {"\x80", false},                  // lone continuation
      {"\xC3", false},                  // truncated
      {"\xC0\xAF", false},              // overlong '/'
      {"\xE0\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},          // surrogate D800
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xFF", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"ok ñ €", "ok ñ €"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82"
       "A",
       R + "A"},            // truncated three-byte form: one replacement
      {"\xF0\x9F\x9A", R},  // truncated four-byte form at the end
      {"\xF0\x9F\x9A\xF0\x9F\x9A\x80", R + "\xF0\x9F\x9A\x80"},
      {"\xC0\x80", R + R},          // C0 never starts a sequence
      {"\xED\xA0\x80", R + R + R},  // surrogate: ED alone, then two strays
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\x80\x80", R + R},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},
      {"caf\xE9 au lait", "caf" + R + " au lait"},  // Latin-1 é
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

}  // namespace
}  // namespace zorva::platform
