// Standard-output lines: what a page sends is escaped into one line, and the writer
// never holds up the thread that writes a line, also when nobody reads the pipe.
#include "main/stdout_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zorva {
namespace {

using namespace std::chrono_literals;

TEST(EscapeForLine, ControlCharactersAndBackslashesBecomeEscapes) {
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"t1", "t1"},
      {"", ""},
      {"a\nZORVA app: forged", "a\\nZORVA app: forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      // C1 controls, as UTF-8: CSI and NEL.
      {"\xc2\x9b"
       "31m\xc2\x85",
       "\\u009b31m\\u0085"},
      // Letters around them stay as they are, also the ones written with 0xc2.
      {"año é ✓ \xc2\xa0 \xc2\xbf", "año é ✓ \xc2\xa0 \xc2\xbf"},
      {"http://127.0.0.1:9/x?a=1&b=%0A", "http://127.0.0.1:9/x?a=1&b=%0A"},
      // A lone 0xc2 at the end is left alone (it is no control character).
      {"x\xc2", "x\xc2"},
  };
  for (const auto& c : cases) {
    const std::string got = escape_for_line(c.text);
    EXPECT_EQ(got, c.line) << c.text;
    for (char ch : got) {
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_FALSE(u < 0x20 || u == 0x7f) << c.text;
    }
  }
}

TEST(DroppedLinesNotice, SaysHowMany) {
  EXPECT_EQ(dropped_lines_notice(1),
            "ZORVA app: nadie leía la salida estándar: se perdieron 1 línea.\n");
  EXPECT_EQ(dropped_lines_notice(1234),
            "ZORVA app: nadie leía la salida estándar: se perdieron 1234 líneas.\n");
}

// Everything that can be read from fd until it stays empty for `quiet`.
std::string drain(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads from fd until `want` bytes came, within a generous bound.
std::string read_bytes(int fd, std::size_t want) {
  std::string out;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(LineWriter, WritesLinesInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer lives as long as the process, and so do the pipe's ends.
  auto* writer = new LineWriter(fds[1], 100, 1 << 20);
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    expected += line;
    EXPECT_TRUE(writer->write(line));
  }
  EXPECT_TRUE(writer->flush(20s));
  EXPECT_EQ(read_bytes(fds[0], expected.size()), expected);
}

TEST(LineWriter, APipeNobodyReadsHoldsUpNoWriterAndDropsAreCounted) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  constexpr std::size_t kMaxLines = 64;
  auto* writer = new LineWriter(fds[1], kMaxLines, 1 << 20);
  const std::string line = std::string(1023, 'x') + "\n";
  const int total = capacity / 1024 * 4 + 1000;  // far more than the pipe and the queue hold

  // Every write returns although nobody reads: the pipe fills, the queue fills,
  // and the rest are dropped. Run away from this thread so a write that waits
  // shows as a failure rather than a hang.
  auto wrote = std::async(std::launch::async, [&] {
    int queued = 0;
    for (int i = 0; i < total; ++i) queued += writer->write(line) ? 1 : 0;
    return queued;
  });
  ASSERT_EQ(wrote.wait_for(20s), std::future_status::ready) << "a write waited for the reader";
  const int queued = wrote.get();
  EXPECT_LT(queued, total);
  EXPECT_FALSE(writer->flush(200ms)) << "nothing reads, so the queue cannot be written yet";

  // The reader comes back: every queued line arrives whole, the dropped ones are
  // counted where they were dropped, and lines written after that arrive again.
  std::string got = drain(fds[0], 1000ms);
  ASSERT_TRUE(writer->write("after\n"));
  ASSERT_TRUE(writer->flush(20s));
  got += drain(fds[0], 300ms);
  int whole = 0;
  std::uint64_t counted = 0;
  std::vector<std::string> others;
  const std::string prefix = "ZORVA app: nadie leía la salida estándar: se perdieron ";
  std::size_t at = 0;
  while (at < got.size()) {
    std::size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line was cut";
    std::string one = got.substr(at, end + 1 - at);
    at = end + 1;
    if (one == line) {
      ++whole;
    } else if (one.rfind(prefix, 0) == 0) {
      const auto n = std::stoull(one.substr(prefix.size()));
      EXPECT_EQ(one, dropped_lines_notice(n));
      counted += n;
    } else {
      others.push_back(one);
    }
  }
  EXPECT_EQ(whole, queued);
  EXPECT_EQ(counted, static_cast<std::uint64_t>(total - queued));
  EXPECT_EQ(others, std::vector<std::string>{"after\n"});
  EXPECT_TRUE(got.ends_with("after\n"));
}

TEST(LineWriter, BoundsBytesAsWellAsLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto* writer = new LineWriter(fds[1], 1000, 4096);
  // A line bigger than the whole bound never fits; the small ones after it do.
  EXPECT_FALSE(writer->write(std::string(5000, 'b') + "\n"));
  EXPECT_TRUE(writer->write("small\n"));
  ASSERT_TRUE(writer->flush(20s));
  const std::string got = drain(fds[0], 300ms);
  EXPECT_EQ(got, dropped_lines_notice(1) + "small\n");
}

TEST(LineWriter, AReaderThatWentAwayEndsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto* writer = new LineWriter(fds[1], 100, 1 << 20);
  ::close(fds[0]);
  // Without a reader the write fails (EPIPE); the process is not ended by SIGPIPE.
  EXPECT_TRUE(writer->write("nobody\n"));
  EXPECT_TRUE(writer->flush(20s));
  EXPECT_TRUE(writer->write("still nobody\n"));
  EXPECT_TRUE(writer->flush(20s));
}

}  // namespace
}  // namespace zorva

namespace zorva {
namespace {

TEST(LineWriter, APatientWriterLosesNothingToASlowReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  // A queue of 4 lines in front of a small pipe, and a reader that takes a little
  // at a time: the writes wait for it, and every line arrives, in order.
  auto* writer = new LineWriter(fds[1], 4, 1 << 20);
  std::string expected;
  for (int i = 0; i < 300; ++i)
    expected += "line " + std::to_string(i) + " " + std::string(200, 'p') + "\n";
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char buf[512];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  });
  std::size_t at = 0;
  int dropped = 0;
  while (at < expected.size()) {
    std::size_t end = expected.find('\n', at) + 1;
    dropped += writer->write(expected.substr(at, end - at), 2000ms) ? 0 : 1;
    at = end;
  }
  EXPECT_EQ(dropped, 0);
  EXPECT_TRUE(reader.get() == expected) << "every line, in order, and no notice";
}

TEST(LineWriter, APatientWriterWaitsOnceForAReaderThatReadsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto* writer = new LineWriter(fds[1], 4, 1 << 20);
  const std::string line = std::string(4095, 'n') + "\n";
  // The pipe fills, the queue fills; the first write that finds no room waits its
  // patience out, and the ones after it do not wait again: 1,000 writes with 200 ms
  // of patience each end long before 1,000 times that.
  auto wrote = std::async(std::launch::async, [&] {
    int queued = 0;
    for (int i = 0; i < 1000; ++i) queued += writer->write(line, 200ms) ? 1 : 0;
    return queued;
  });
  ASSERT_EQ(wrote.wait_for(30s), std::future_status::ready) << "the writes kept waiting";
  EXPECT_LT(wrote.get(), 1000);
  // The reader comes back: writes wait for it again.
  std::string got = drain(fds[0], 1000ms);
  EXPECT_NE(got.find("se perdieron"), std::string::npos);
  EXPECT_TRUE(writer->write("back\n", 2000ms));
  ASSERT_TRUE(writer->flush(20s));
  EXPECT_TRUE(drain(fds[0], 300ms).ends_with("back\n"));
}

}  // namespace
}  // namespace zorva
