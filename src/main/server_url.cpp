#include "main/server_url.hpp"

#include "platform/utf8.hpp"

namespace zorva {

namespace {
// Unicode White_Space, the characters that end an address.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

std::optional<std::string_view> find_server_address(std::string_view line) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  for (size_t at = line.find(prefix); at != std::string_view::npos;
       at = line.find(prefix, at + 1)) {
    size_t i = at + prefix.size();
    const size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == digits || i >= line.size() || line[i] != '/') continue;
    ++i;
    while (i < line.size()) {
      char32_t c;
      // n is the length in bytes of the character at i, so i moves one character at a time.
      const size_t n = platform::utf8_char_at(line, i, c);
      if (is_white_space(c)) break;
      i += n;
    }
    return line.substr(at, i - at);
  }
  return std::nullopt;
}

}  // namespace zorva
