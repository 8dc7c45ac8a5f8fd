// UTF-8 checks of text that other programs send: the validity test against GLib's
// own validator, and the lossy decoder's output against the validity test.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/utf8.hpp"

using zorva::platform::is_valid_utf8;
using zorva::platform::utf8_lossy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = is_valid_utf8(bytes);

  // GLib refuses NUL within a given length, which UTF-8 allows; otherwise the two
  // validators must agree.
  if (bytes.find('\0') == std::string_view::npos) {
    FUZZ_CHECK(valid == static_cast<bool>(g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)),
               "is_valid_utf8 disagrees with g_utf8_validate_len");
  }

  const std::string lossy = utf8_lossy(bytes);
  FUZZ_CHECK(is_valid_utf8(lossy), "utf8_lossy made invalid UTF-8");
  if (valid) {
    FUZZ_CHECK(lossy == bytes, "utf8_lossy changed valid text");
  } else {
    FUZZ_CHECK(lossy.find("\xEF\xBF\xBD") != std::string::npos, "invalid input gave no U+FFFD");
  }
  // Each replacement stands for at least one byte and at most a three-byte prefix,
  // so the output is never more than three times as long as the input.
  FUZZ_CHECK(lossy.size() <= 3 * bytes.size(), "utf8_lossy grew the text too much");
  return 0;
}
