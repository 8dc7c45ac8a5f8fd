// LineReader: text lines from a file descriptor (a child's output pipe),
// read through a buffer of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace zorva::platform {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;

  explicit LineReader(Fd fd);

  // Moving keeps the bytes already buffered, so a reader that found what it
  // looked for can hand the rest of the stream to another thread losslessly.
  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // The next line, without its "\n" and without one "\r" right before it.
  // A last line that has no "\n" is still returned; after it, nullopt (end of
  // stream). Errors: the read's own error text, or "stream did not contain
  // valid UTF-8" for a line that is not UTF-8 (that line is consumed, so the
  // next call goes on with the line after it).
  Result<std::optional<std::string>> read_line();

  const Fd& fd() const { return fd_; }

 private:
  // Refills the buffer; returns the number of bytes read (0 at end of stream).
  Result<std::size_t> fill();

  Fd fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last buffered byte
};

}  // namespace zorva::platform
