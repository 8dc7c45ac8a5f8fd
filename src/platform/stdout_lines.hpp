// Standard output: the companion server's lines copied through, and the application's
// notices ("ZORVA app: ..."); and our notices on standard error. Nobody has to read
// either: a launcher may hand the program a pipe that nobody drains, and a write into
// a full pipe waits for ever. So lines are only queued where they are made (on the
// main thread among others), and one writer thread of their own does the writing;
// past the queue's bound a line is dropped and counted, and the count is written
// once there is room again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::platform {

// Text from a page, made fit to stand inside one line: control characters (C0,
// DEL and C1) and the backslash are written as escapes ("\n", "\r", "\t", "\\",
// "\x1b", "\u009b"), so that no page can end a line or start one of its own, nor
// drive the terminal that shows it. Everything else is kept as it is.
std::string escape_for_line(std::string_view text);

// The notice written where lines had to be dropped ("la salida estándar", or
// "la salida de errores" on standard error).
std::string dropped_lines_notice(std::uint64_t count,
                                 std::string_view stream = "la salida estándar");

class LineWriter {
 public:
  // fd: where the lines go (not owned). The queue holds at most max_lines lines
  // and max_bytes bytes.
  LineWriter(int fd, std::size_t max_lines, std::size_t max_bytes);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  // The writer thread is never joined (it may sit in a write that never ends),
  // so a writer lives as long as the process.
  ~LineWriter() = delete;

  // Queues the bytes as they are (a line brings its own line break). False when
  // they were dropped: the queue was full. Without patience it never waits. With
  // it, a full queue is waited for as long as the reader keeps reading, however
  // slowly; only when nothing at all was written for `patience` are the bytes
  // dropped, and from then on writes do not wait again until the reader reads.
  bool write(std::string bytes,
             std::chrono::milliseconds patience = std::chrono::milliseconds::zero());

  // Waits until every line queued before the call has been written, or `limit`
  // has passed; true when it got there.
  bool flush(std::chrono::milliseconds limit);

 private:
  void start_locked();
  void run();
  void write_all(std::string_view bytes);

  int fd_;
  std::size_t max_lines_;
  std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::condition_variable room_;
  // A line, or (dropped > 0) the place where that many lines were dropped, which
  // becomes the notice there. Places take no room of the bound: each follows a
  // line or starts the queue.
  struct Entry {
    std::string bytes;
    std::uint64_t dropped = 0;
  };
  std::deque<Entry> queue_;
  std::size_t queued_lines_ = 0;
  std::size_t queued_bytes_ = 0;
  std::uint64_t queued_count_ = 0;
  std::uint64_t written_count_ = 0;
  std::uint64_t progress_ = 0;               // bytes the reader has taken
  std::optional<std::uint64_t> stalled_at_;  // progress when a patient write gave up
  bool started_ = false;
};

// The process's standard output (descriptor 1): 16,384 lines or 4 MiB wait at most.
LineWriter& stdout_lines();

// Queues one line for standard output; the line break is added here. Never waits.
void write_stdout_line(std::string_view line);

// Standard error (descriptor 2), for notices that a page can bring about on the main
// loop: 1,024 lines or 256 KiB wait at most. Reports of faults that end the process
// are written directly, since nothing would be left to write them.
LineWriter& stderr_lines();
void write_stderr_line(std::string_view line);

// How long a copy of the companion server's output waits for a reader that reads
// nothing before its lines are dropped (see LineWriter::write).
inline constexpr std::chrono::milliseconds kServerOutputPatience{2000};

}  // namespace zorva::platform
