// LineReader: lines from a file descriptor (a child's output pipe), read
// through a buffer of its own. The bytes are handed on as they arrived: a
// child's output is not ours to judge, so bytes that are not UTF-8 are no
// error. A line is never held whole beyond a cap: a longer one comes out in
// pieces, so a child that prints without end cannot make us grow without end.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace zorva::platform {

// One line, or one piece of a line longer than the reader's cap.
struct LinePiece {
  std::string bytes;  // without the "\n" that ends a line, nor a "\r" right before it
  bool first = true;  // starts a line
  bool last = true;   // ends its line (at "\n", or at the end of the stream)
  // A complete line, read in one piece.
  bool whole() const { return first && last; }
};

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;
  // The longest piece handed out; a line of more bytes comes in several.
  static constexpr std::size_t kMaxPiece = 64 * 1024;

  explicit LineReader(Fd fd, std::size_t max_piece = kMaxPiece);

  // Moving keeps the bytes already buffered, so a reader that found what it
  // looked for can hand the rest of the stream to another thread losslessly.
  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // Reads the next line or piece into `piece`, reusing its storage, so that a
  // reader of endless output allocates nothing once its piece has grown to the
  // cap; false at the end of the stream. A last line without "\n" still comes
  // out (with `last` set). A piece is cut at the cap only when the byte after
  // it is known and is not the line's "\n", so a line of exactly the cap is
  // whole. Errors: the read's own error text.
  Result<bool> read_piece(LinePiece& piece);

  // The bytes of the next line or piece, for callers that know their lines
  // are short.
  Result<std::optional<std::string>> read_line();

  const Fd& fd() const { return fd_; }

 private:
  // Refills the buffer; returns the number of bytes read (0 at end of stream).
  Result<std::size_t> fill();

  Fd fd_;
  std::size_t max_piece_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last buffered byte
  bool mid_line_ = false;  // the last piece handed out did not end its line
};

}  // namespace zorva::platform
