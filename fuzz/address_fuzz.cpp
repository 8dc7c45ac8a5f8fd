// The search for the server's address in a line of its output, over any
// bytes: a match lies inside the line, has the pattern's shape, stops at
// white space only, and no earlier position of the line matches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/server_url.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace {

constexpr std::string_view kPrefix = "http://127.0.0.1:";

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Whether the pattern's head ("http://127.0.0.1:", digits, "/") starts at `at`.
bool head_at(std::string_view line, std::size_t at) {
  if (line.substr(at, kPrefix.size()) != kPrefix) return false;
  std::size_t i = at + kPrefix.size();
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > digits && i < line.size() && line[i] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto found = zorva::find_server_address(line);
  std::size_t leftmost = line.size();
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (head_at(line, at)) {
      leftmost = at;
      break;
    }
  }
  if (!found) {
    if (leftmost != line.size()) std::abort();
    return 0;
  }
  if (found->data() < line.data() || found->data() + found->size() > line.data() + line.size())
    std::abort();
  const auto at = static_cast<std::size_t>(found->data() - line.data());
  if (at != leftmost) std::abort();
  // No white space inside the match; white space or the line's end after it.
  for (std::size_t i = 0; i < found->size();) {
    char32_t c;
    i += zorva::platform::utf8_char_at(*found, i, c);
    if (white_space(c)) std::abort();
  }
  const std::size_t end = at + found->size();
  if (end < line.size()) {
    char32_t c;
    zorva::platform::utf8_char_at(line, end, c);
    if (!white_space(c)) std::abort();
  }
  // Whatever was matched, the parser answers it without harm.
  auto url = zorva::platform::Url::parse(*found);
  if (url && url->host() != "127.0.0.1") std::abort();
  return 0;
}
