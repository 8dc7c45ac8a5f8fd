// Form data as pages and servers send it: decoding never yields invalid UTF-8, and
// what is decoded encodes and decodes again to the same pairs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/form.hpp"
#include "platform/utf8.hpp"

using namespace zorva::platform;

namespace {

bool encoded_byte_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_' || c == '+' || c == '%';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto pairs = form_decode(input);
  for (const auto& [name, value] : pairs) {
    FUZZ_CHECK(is_valid_utf8(name) && is_valid_utf8(value), "a decoded pair is not UTF-8");
  }
  const std::string encoded = form_encode(pairs);
  FUZZ_CHECK(form_decode(encoded) == pairs, "decoded pairs do not survive encoding");

  // The whole input as one value: only safe bytes and well-formed escapes come out,
  // and decoding gives back the value (invalid bytes replaced as the decoder does).
  const std::string component = form_encode_component(input);
  for (std::size_t i = 0; i < component.size(); ++i) {
    FUZZ_CHECK(encoded_byte_allowed(component[i]), "an encoded value holds an unsafe byte");
    if (component[i] == '%') FUZZ_CHECK(i + 2 < component.size(), "a cut escape");
  }
  FUZZ_CHECK(percent_decode_lossy(component, true) == utf8_lossy(input),
             "an encoded value does not decode to itself");

  for (bool plus_is_blank : {false, true}) {
    const std::string decoded = percent_decode_lossy(input, plus_is_blank);
    FUZZ_CHECK(is_valid_utf8(decoded), "percent decoding gave invalid UTF-8");
    // Escapes only shrink the text; the replacement may grow stray bytes threefold.
    FUZZ_CHECK(decoded.size() <= 3 * input.size(), "percent decoding grew the text too much");
  }
  return 0;
}
