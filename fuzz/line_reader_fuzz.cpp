// The line reader over any bytes, with caps from 1 byte up: the pieces it
// hands out are never longer than the cap, and put back together (a "\n"
// after each line's last piece) they are the input with each "\r\n" read as
// "\n" and a missing final "\n" added.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/line_reader.hpp"

using zorva::platform::Fd;
using zorva::platform::LineReader;

namespace {

std::string expected_copy(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    const auto nl = in.find('\n');
    auto line = in.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line);
    out += '\n';
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the cap: small ones reach every edge quickly.
  const std::size_t cap = data[0] == 0xFF ? LineReader::kMaxPiece : (data[0] % 64) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  Fd fd(::memfd_create("line_reader_fuzz", MFD_CLOEXEC));
  if (!fd) std::abort();
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) std::abort();

  LineReader reader(std::move(fd), cap);
  std::string copy;
  bool at_line_start = true;
  zorva::platform::LinePiece p;
  for (;;) {
    auto more = reader.read_piece(p);
    if (!more) std::abort();
    if (!*more) break;
    if (p.bytes.size() > cap) std::abort();
    if (p.first != at_line_start) std::abort();
    if (p.bytes.find('\n') != std::string::npos) std::abort();
    copy += p.bytes;
    if (p.last) copy += '\n';
    at_line_start = p.last;
  }
  if (!at_line_start) std::abort();  // the stream ended in the middle of a line
  if (copy != expected_copy(input)) std::abort();
  return 0;
}
