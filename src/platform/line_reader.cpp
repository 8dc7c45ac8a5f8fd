/*
 * Cuts a descriptor's bytes into lines or capped pieces. read_piece consumes the buffer between
 * begin_ and end_ and refills it through fill when it is empty. mid_line_ carries over between
 * calls whether the next piece starts a line, and read_line is read_piece without the flags.
 */
#include "platform/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorva::platform {

LineReader::LineReader(Fd fd, std::size_t max_piece)
    : fd_(std::move(fd)),
      max_piece_(std::max<std::size_t>(max_piece, 1)),
      buf_(new char[kBufferSize]) {}

Result<std::size_t> LineReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf_.get(), kBufferSize);
    if (n >= 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return end_;
    }
    // A read cut short by a signal is retried, and any other error leaves begin_ and end_
    // untouched.
    if (errno != EINTR) return os_error(errno);
  }
}

Result<bool> LineReader::read_piece(LinePiece& piece) {
  piece.bytes.clear();
  piece.first = !mid_line_;
  bool newline = false;
  bool end_of_stream = false;
  for (;;) {
    if (begin_ == end_) {
      auto got = fill();
      if (!got) return got.failure();
      if (*got == 0) {
        end_of_stream = true;
        break;
      }
    }
    const char* start = buf_.get() + begin_;
    // With a cap of 4, "abcd\n" fills the piece and then consumes the '\n' here, giving a whole
    // line. "abcde\n" gives "abcd" unfinished, then "e".
    if (piece.bytes.size() == max_piece_) {
      // Full: the next byte tells whether the line ends right here.
      if (*start == '\n') {
        ++begin_;
        newline = true;
      }
      break;
    }
    const auto take = std::min(end_ - begin_, max_piece_ - piece.bytes.size());
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', take));
    if (nl != nullptr) {
      piece.bytes.append(start, nl);
      begin_ += static_cast<std::size_t>(nl - start) + 1;
      newline = true;
      break;
    }
    piece.bytes.append(start, take);
    begin_ += take;
  }

  // A piece handed out mid-line always had a byte after it, so the stream
  // cannot end with nothing pending in the middle of a line.
  if (end_of_stream && piece.bytes.empty() && piece.first) return false;
  // Only a "\r" just before the "\n" is dropped; one at the end of the stream or of a cut piece
  // stays.
  if (newline && !piece.bytes.empty() && piece.bytes.back() == '\r') piece.bytes.pop_back();
  piece.last = newline || end_of_stream;
  mid_line_ = !piece.last;
  return true;
}

Result<std::optional<std::string>> LineReader::read_line() {
  LinePiece piece;
  auto got = read_piece(piece);
  if (!got) return got.failure();
  // An empty line gives an empty string; only the end of the stream gives nullopt.
  if (!*got) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(piece.bytes)};
}

}  // namespace zorva::platform
