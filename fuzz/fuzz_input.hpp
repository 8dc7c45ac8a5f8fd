// LineInput: a fuzz input read as lines, for targets whose input is several texts
// (a pattern and an address, a command name, a key and a body).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

class LineInput {
 public:
  LineInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The text up to the next line feed (or the end), which is taken off.
  std::string_view next_line() {
    const std::size_t cut = std::min(rest_.find('\n'), rest_.size());
    const std::string_view line = rest_.substr(0, cut);
    rest_.remove_prefix(std::min(cut + 1, rest_.size()));
    return line;
  }

  // All that is left, line feeds and all.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};
