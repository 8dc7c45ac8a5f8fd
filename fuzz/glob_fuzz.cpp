// Window-label patterns: the compiled matcher against a plain dynamic-programming
// matcher, and texts built from the pattern itself, which must match.
// Input: the pattern, a line feed, the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "platform/glob.hpp"

namespace {

// Whether `pattern` ("*" for any run) covers all of `text`: the textbook table over
// pattern prefixes by text prefixes, slow but plainly right.
bool reference_match(std::string_view pattern, std::string_view text) {
  std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
  row[0] = 1;
  for (char p : pattern) {
    next.assign(text.size() + 1, 0);
    if (p == '*') {
      next[0] = row[0];
      for (std::size_t j = 1; j <= text.size(); ++j) next[j] = row[j] || next[j - 1];
    } else {
      for (std::size_t j = 1; j <= text.size(); ++j) next[j] = row[j - 1] && text[j - 1] == p;
    }
    row.swap(next);
  }
  return row[text.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LineInput input(data, size);
  const std::string pattern(input.next_line());
  const std::string text(input.rest());

  const zorva::platform::GlobPattern glob(pattern);
  FUZZ_CHECK(glob.text() == pattern, "the pattern's text changed");
  FUZZ_CHECK(glob.matches(text) == reference_match(pattern, text),
             "the matcher disagrees with the reference");

  // Every star replaced by some run of the text (its bytes pick the lengths): the
  // result must match.
  std::string built;
  std::size_t from = 0, stars = 0;
  for (char p : pattern) {
    if (p != '*') {
      built += p;
      continue;
    }
    const std::size_t n =
        text.empty() ? 0 : static_cast<unsigned char>(text[stars++ % text.size()]) % 9;
    if (from < text.size()) built += text.substr(from, n);
    from += n;
  }
  FUZZ_CHECK(glob.matches(built), "a text made from the pattern does not match it");
  return 0;
}
