#include "platform/utf8.hpp"

#include <cstddef>

namespace zorva::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Looks at the sequence starting at `i`. Returns its length when it is a
// well-formed code point; otherwise the negated length of its maximal
// ill-formed prefix (at least one byte), which is what gets replaced.
std::ptrdiff_t sequence_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;

  int continuation = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead == 0xE0) {
    continuation = 2, lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    continuation = 2;
  } else if (lead == 0xED) {
    continuation = 2, hi = 0x9F;  // excludes the surrogates
  } else if (lead == 0xF0) {
    continuation = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuation = 3;
  } else if (lead == 0xF4) {
    continuation = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;  // a stray continuation byte, C0, C1 or F5..FF
  }

  std::size_t n = 1;
  for (int k = 0; k < continuation; ++k, ++n) {
    if (i + n >= s.size()) return -static_cast<std::ptrdiff_t>(n);
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (b < lo || b > hi) return -static_cast<std::ptrdiff_t>(n);
    lo = 0x80, hi = 0xBF;
  }
  return static_cast<std::ptrdiff_t>(n);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::size_t utf8_char_at(std::string_view bytes, std::size_t i, char32_t& c) {
  const auto n = sequence_at(bytes, i);
  if (n < 0) {
    c = 0xFFFD;
    return static_cast<std::size_t>(-n);
  }
  const auto lead = static_cast<unsigned char>(bytes[i]);
  c = n == 1 ? lead : lead & (0xFF >> (n + 1));
  for (std::ptrdiff_t k = 1; k < n; ++k)
    c = (c << 6) | (static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]) & 0x3F);
  return static_cast<std::size_t>(n);
}

}  // namespace zorva::platform
