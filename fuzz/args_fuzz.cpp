// The argument readers over any body a page can send: each reader answers a value
// exactly when the body holds one of its type and range under the key, the value is
// the one in the body, and every failure is a text that a page can be sent.
// Input: the command name, a line feed, a key, a line feed, the body as JSON text
// (or, after "bytes:", the bytes of a buffer body).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "platform/utf8.hpp"
#include "shell/args.hpp"
#include "shell/window.hpp"

using zorva::shell::Bytes;
using zorva::shell::Invoke;
using zorva::shell::Json;

namespace {

// The bridge refuses bodies nested deeper than a few hundred levels before any
// reader sees them; the readers are only ever given what it admits.
constexpr int kMaxDepth = 256;

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Whether a failure text can go to the page as a JSON string.
bool sendable(const std::string& text) {
  return zorva::platform::is_valid_utf8(text);
}

void check_key(const Invoke& call, const std::string& key) {
  const std::string prefix = "invalid args `" + key + "` for command `" + call.command + "`: ";
  const Json* value = nullptr;
  if (const Json* body = std::get_if<Json>(&call.body); body && body->is_object()) {
    auto it = body->find(key);
    if (it != body->end()) value = &*it;
  }
  auto failed_well = [&](const auto& r) {
    FUZZ_CHECK(!r.ok(), "a reader answered where it should have failed");
    FUZZ_CHECK(r.error().starts_with(prefix), "a failure text does not name the key and command");
    FUZZ_CHECK(sendable(r.error()), "a failure text is not UTF-8");
  };

  auto text = zorva::shell::read_text(call, key);
  if (value && value->is_string()) {
    FUZZ_CHECK(text.ok() && *text == value->get<std::string>(), "read_text lost the text");
  } else {
    failed_well(text);
  }

  auto flag = zorva::shell::read_bool(call, key);
  if (value && value->is_boolean()) {
    FUZZ_CHECK(flag.ok() && *flag == value->get<bool>(), "read_bool lost the value");
  } else {
    failed_well(flag);
  }

  auto number = zorva::shell::read_number(call, key);
  if (value && value->is_number()) {
    FUZZ_CHECK(number.ok() && *number == value->get<double>(), "read_number lost the value");
  } else {
    failed_well(number);
  }

  auto in_range = [&](std::uint64_t max) {
    if (!value) return false;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() <= max;
    if (value->is_number_integer()) {
      auto n = value->get<std::int64_t>();
      return n >= 0 && static_cast<std::uint64_t>(n) <= max;
    }
    return false;
  };
  auto u16 = zorva::shell::read_u16(call, key);
  if (in_range(std::numeric_limits<std::uint16_t>::max())) {
    FUZZ_CHECK(u16.ok() && *u16 == value->get<std::uint64_t>(), "read_u16 lost the value");
  } else {
    failed_well(u16);
  }
  auto u32 = zorva::shell::read_u32(call, key);
  if (in_range(std::numeric_limits<std::uint32_t>::max())) {
    FUZZ_CHECK(u32.ok() && *u32 == value->get<std::uint64_t>(), "read_u32 lost the value");
  } else {
    failed_well(u32);
  }

  auto optional = zorva::shell::read_optional_text(call, key);
  if (std::holds_alternative<Bytes>(call.body) ||
      (value && !value->is_null() && !value->is_string())) {
    failed_well(optional);
  } else if (value && value->is_string()) {
    FUZZ_CHECK(optional.ok() && *optional == value->get<std::string>(),
               "read_optional_text lost the text");
  } else {
    FUZZ_CHECK(optional.ok() && !optional->has_value(), "read_optional_text made up a text");
  }

  auto any = zorva::shell::read_any(call, key);
  if (value) {
    FUZZ_CHECK(any.ok() && *any == *value, "read_any changed the value");
  } else {
    failed_well(any);
  }

  // A call without a page has no channel to hand out, whatever the text.
  auto channel = zorva::shell::read_channel(call, key);
  FUZZ_CHECK(!channel.ok(), "a channel was read for a call without a page");
  FUZZ_CHECK(sendable(channel.error()), "a channel failure text is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LineInput input(data, size);
  // Names reach the shell as JavaScript strings, which arrive as UTF-8.
  const std::string command = zorva::platform::utf8_lossy(input.next_line());
  const std::string own_key = zorva::platform::utf8_lossy(input.next_line());
  const bool as_bytes = input.rest().starts_with("bytes:");
  const std::string body_text(as_bytes ? input.rest().substr(6) : input.rest());

  zorva::shell::InvokeBody body;
  if (as_bytes) {
    body = Bytes{std::vector<std::uint8_t>(body_text.begin(), body_text.end())};
  } else {
    if (!nesting_within(body_text, kMaxDepth)) return 0;
    Json parsed = Json::parse(body_text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return 0;
    body = std::move(parsed);
  }

  auto state = std::make_shared<zorva::shell::WindowState>();
  state->label = "main";
  // A call from no page and no application: the readers look only at its name and body.
  const Invoke call{.command = command,
                    .window = zorva::shell::Window(state),
                    .webview_label = "main",
                    .body = std::move(body)};

  std::set<std::string> keys = {"id",    "body",    "title", "cols", "rows",
                                "fresh", "channel", "look",  own_key};
  if (const Json* b = std::get_if<Json>(&call.body); b && b->is_object()) {
    for (auto it = b->begin(); it != b->end() && keys.size() < 24; ++it) keys.insert(it.key());
  }
  for (const auto& key : keys) check_key(call, key);

  auto window = zorva::shell::read_calling_window(call);
  FUZZ_CHECK(window.ok() && window->label() == "main", "the calling window was not read");
  return 0;
}
