// Fuzz target for reading a page call's body (JSON or base64 bytes) and command name. Any input
// must give a value or an error text without crashing, and an accepted body must survive a dump and
// a second reading unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/body.hpp"

namespace {

int depth_of(const zorva::shell::Json& v) {
  int deepest = 0;
  if (v.is_structured()) {
    for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
    ++deepest;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto body = zorva::shell::parse_json_body(text);
  if (body) {
    // What was accepted is valid UTF-8 and shallow enough to dump and read again.
    auto again = zorva::shell::parse_json_body(body->dump());
    if (!again || *again != *body) std::abort();
    // The pre-scan's count is the value's real depth.
    if (depth_of(*body) > zorva::shell::kMaxBodyDepth) std::abort();
  } else if (body.error().empty()) {
    std::abort();  // a refusal always says why
  }

  auto bytes = zorva::shell::decode_bytes_body(text);
  if (bytes) {
    // Strict base64: accepted text is exactly four characters per three bytes.
    if ((bytes->data.size() + 2) / 3 * 4 != size) std::abort();
  } else if (bytes.error().empty()) {
    std::abort();
  }

  auto name = zorva::shell::parse_command_name(text);
  if (name) {
    if (name->find('\0') != std::string::npos) std::abort();
    if (name->size() > zorva::shell::kMaxCommandNameBytes) std::abort();
  } else if (name.error().empty()) {
    std::abort();
  }
  return 0;
}
