// UTF-8 checks for text that arrives as bytes from other programs (child
// output, form data, the login shell's answer).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorva::platform {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` decoded as UTF-8, each maximal ill-formed subsequence replaced by
// one U+FFFD (the Unicode "substitution of maximal subparts" practice that
// browsers and most libraries follow, so "\xE2\x82A" gives "\uFFFDA").
std::string utf8_lossy(std::string_view bytes);

// The character that starts at bytes[i] (i < size) and the number of bytes it
// takes. A byte sequence that is not well-formed reads as one U+FFFD over its
// maximal ill-formed prefix, exactly as utf8_lossy() replaces it, so any bytes
// can be walked character by character.
std::size_t utf8_char_at(std::string_view bytes, std::size_t i, char32_t& c);

}  // namespace zorva::platform
