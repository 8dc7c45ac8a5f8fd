// Terminal output as the session reader sees it: raw reads of any size and content
// through the UTF-8 carry-over, then the scrollback cut.
// Input, as FuzzedDataProvider reads it: the last byte picks the cap (0..64) and the
// one before it (bit 0) whether the bytes are made valid UTF-8 first; the output bytes
// come from the front, up to a backslash and one more byte; the read sizes (0..9)
// from the bytes left over, last first.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/utf8.hpp"
#include "terminal/terminal_text.hpp"

using zorva::platform::is_valid_utf8;
using zorva::platform::utf8_lossy;

namespace {

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The input cut into reads of the sizes the fuzzer picks.
std::vector<std::string> reads_of(FuzzedDataProvider& in, std::string_view bytes) {
  std::vector<std::string> reads;
  while (!bytes.empty()) {
    // Once the fuzzer's choices run out, the rest is one read.
    std::size_t n =
        in.remaining_bytes() == 0 ? bytes.size() : in.ConsumeIntegralInRange<std::size_t>(0, 9);
    if (n > bytes.size()) n = bytes.size();
    reads.emplace_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return reads;
}

// Each read: the text together with what stays pending is exactly the pending bytes
// plus the read when that is valid or ends inside a character; otherwise the whole
// of it decoded with replacement and nothing stays pending.
std::string carry_checked(const std::vector<std::string>& reads) {
  zorva::Utf8Carry carry;
  std::string held;  // the bytes the carry holds back, as we know them
  std::string all_text;
  for (const auto& read : reads) {
    const std::string before = held + read;
    const std::string text = carry.push(read);
    FUZZ_CHECK(is_valid_utf8(text), "the carry emitted invalid UTF-8");
    FUZZ_CHECK(carry.pending() <= 3, "the carry holds more than an unfinished character");
    if (carry.pending() == 0) {
      FUZZ_CHECK(text == utf8_lossy(before), "the carry's text is not the decoded reads");
      held.clear();
    } else {
      FUZZ_CHECK(carry.pending() <= before.size(), "the carry holds bytes it never got");
      held = before.substr(before.size() - carry.pending());
      FUZZ_CHECK(text + held == before, "the carry lost or changed bytes it held back");
      FUZZ_CHECK(!is_valid_utf8(held) && !held.empty() && !continuation(held[0]),
                 "the carry held back something other than a character's start");
    }
    all_text += text;
  }
  return all_text;
}

// The longest suffix of `full` that fits in `cap` and starts at a character start
// (or is empty) is what a cut must keep.
void check_cut(const std::string& full, const std::string& kept, std::size_t cap) {
  FUZZ_CHECK(kept.size() <= full.size() && full.ends_with(kept), "the cut kept older bytes");
  if (full.size() <= cap) {
    FUZZ_CHECK(kept == full, "the cut dropped bytes under the cap");
    return;
  }
  FUZZ_CHECK(kept.size() <= cap, "the scrollback is over its cap");
  FUZZ_CHECK(kept.empty() || !continuation(kept[0]), "the scrollback starts inside a character");
  if (is_valid_utf8(full)) FUZZ_CHECK(is_valid_utf8(kept), "the cut broke valid text");
  for (std::size_t len = kept.size() + 1; len <= cap; ++len) {
    FUZZ_CHECK(continuation(full[full.size() - len]), "the cut dropped more than it had to");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t cap = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  const bool make_valid = in.ConsumeBool();
  const std::string raw = in.ConsumeRandomLengthString(2048);
  // Valid text, however it is cut into reads, comes out exactly as it went in.
  const std::string bytes = make_valid ? utf8_lossy(raw) : raw;
  const auto reads = reads_of(in, bytes);

  const std::string text = carry_checked(reads);
  if (make_valid) FUZZ_CHECK(text == bytes, "valid text changed on its way through the carry");

  // The session appends each read's text and cuts after every append.
  zorva::Utf8Carry carry;
  std::string scrollback;
  for (const auto& read : reads) {
    const std::string full = scrollback + carry.push(read);
    scrollback = full;
    zorva::trim_scrollback(scrollback, cap);
    check_cut(full, scrollback, cap);
  }

  // Raw bytes straight into a scrollback (the cut does not rely on valid text).
  std::string direct = raw;
  zorva::trim_scrollback(direct, cap);
  check_cut(raw, direct, cap);
  return 0;
}
