#include "platform/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/utf8.hpp"

namespace zorva::platform {

LineReader::LineReader(Fd fd) : fd_(std::move(fd)), buf_(new char[kBufferSize]) {}

Result<std::size_t> LineReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf_.get(), kBufferSize);
    if (n >= 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return end_;
    }
    if (errno != EINTR) return make_error(os_error_text(errno));
  }
}

Result<std::optional<std::string>> LineReader::read_line() {
  std::string line;
  bool complete = false;
  for (;;) {
    if (begin_ == end_) {
      auto got = fill();
      if (!got) return Error{got.error()};
      if (*got == 0) break;  // end of stream
    }
    const char* start = buf_.get() + begin_;
    const auto avail = end_ - begin_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
    if (nl != nullptr) {
      line.append(start, nl);
      begin_ += static_cast<std::size_t>(nl - start) + 1;
      complete = true;
      break;
    }
    line.append(start, avail);
    begin_ = end_;
  }

  if (!complete && line.empty()) return std::optional<std::string>{};
  if (complete && !line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8");
  return std::optional<std::string>{std::move(line)};
}

}  // namespace zorva::platform
