#include "platform/stdout_lines.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace zorva::platform {

namespace {

constexpr std::size_t kStdoutMaxLines = 16384;
constexpr std::size_t kStdoutMaxBytes = 4u << 20;
// Standard error carries our notices and nothing copied: far fewer lines wait there.
constexpr std::size_t kStderrMaxLines = 1024;
constexpr std::size_t kStderrMaxBytes = 256u << 10;

void append_escape(std::string& out, unsigned value, bool unicode) {
  static const char* digits = "0123456789abcdef";
  out += unicode ? "\\u00" : "\\x";
  out += digits[(value >> 4) & 15];
  out += digits[value & 15];
}

}  // namespace

std::string escape_for_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      append_escape(out, c, false);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F: terminals take some of these as commands (CSI is U+009B).
      append_escape(out, static_cast<unsigned char>(text[++i]), true);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string dropped_lines_notice(std::uint64_t count, std::string_view stream) {
  return "ZORVA app: nadie leía " + std::string(stream) + ": se perdieron " +
         std::to_string(count) + (count == 1 ? " línea.\n" : " líneas.\n");
}

LineWriter::LineWriter(int fd, std::size_t max_lines, std::size_t max_bytes)
    : fd_(fd), max_lines_(max_lines), max_bytes_(max_bytes) {}

bool LineWriter::write(std::string bytes, std::chrono::milliseconds patience) {
  bool queued = false;
  {
    std::unique_lock lock(mutex_);
    start_locked();
    auto fits = [&] {
      return queued_lines_ < max_lines_ && queued_bytes_ + bytes.size() <= max_bytes_;
    };
    if (!fits() && patience > patience.zero() && bytes.size() <= max_bytes_) {
      for (;;) {
        const std::uint64_t seen = progress_;
        if (stalled_at_ == seen) break;  // nothing read since a write gave up
        if (room_.wait_for(lock, patience, fits)) break;
        if (progress_ == seen) {
          stalled_at_ = seen;
          break;
        }
      }
    }
    if (!fits()) {
      // The writer says how many, where they would have been.
      if (queue_.empty() || queue_.back().dropped == 0) queue_.push_back(Entry{});
      ++queue_.back().dropped;
    } else {
      queued_bytes_ += bytes.size();
      ++queued_lines_;
      queue_.push_back(Entry{std::move(bytes), 0});
      ++queued_count_;
      queued = true;
    }
  }
  wake_.notify_one();
  return queued;
}

bool LineWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_count_;
  return written_.wait_for(lock, limit, [&] { return written_count_ >= target; });
}

void LineWriter::start_locked() {
  if (started_) return;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "ZORVA app: internal fault: cannot start the standard-output writer: %s\n",
                 e.what());
    std::abort();
  }
  started_ = true;
}

void LineWriter::run() {
  // A reader that went away makes the write fail (EPIPE) rather than end the
  // process: losing the log is no reason to close the user's windows.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::deque<Entry> batch;
  for (;;) {
    std::uint64_t taken = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty(); });
      batch.swap(queue_);
      taken = queued_lines_;
      queued_lines_ = 0;
      queued_bytes_ = 0;
    }
    room_.notify_all();
    for (const auto& entry : batch) {
      if (entry.dropped > 0) {
        write_all(fd_ == STDERR_FILENO ? dropped_lines_notice(entry.dropped, "la salida de errores")
                                       : dropped_lines_notice(entry.dropped));
      } else {
        write_all(entry.bytes);
      }
    }
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      written_count_ += taken;
    }
    written_.notify_all();
  }
}

void LineWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      progress_ += static_cast<std::uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      // Somebody made the descriptor non-blocking: wait here, not in the caller.
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    } else {
      // Closed, gone or broken: these bytes cannot go anywhere.
      if (n < 0 && errno == EPIPE) {
        sigset_t pending;
        sigemptyset(&pending);
        sigaddset(&pending, SIGPIPE);
        timespec none{0, 0};
        (void)sigtimedwait(&pending, nullptr, &none);  // the signal this write raised
      }
      return;
    }
  }
}

LineWriter& stdout_lines() {
  // Lives to the end of the process: its thread may still be in a write then.
  static LineWriter* w = new LineWriter(STDOUT_FILENO, kStdoutMaxLines, kStdoutMaxBytes);
  return *w;
}

LineWriter& stderr_lines() {
  static LineWriter* w = new LineWriter(STDERR_FILENO, kStderrMaxLines, kStderrMaxBytes);
  return *w;
}

namespace {

std::string as_line(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes += '\n';
  return bytes;
}

}  // namespace

void write_stdout_line(std::string_view line) {
  stdout_lines().write(as_line(line));
}

void write_stderr_line(std::string_view line) {
  stderr_lines().write(as_line(line));
}

}  // namespace zorva::platform
