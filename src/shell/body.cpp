#include "shell/body.hpp"

#include <algorithm>
#include <new>

namespace zorva::shell {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] " and end with
// "; last read: '<text>'", which would echo up to megabytes of the page's own text
// back at it. The middle says what and where.
std::string parse_reason(const char* what) {
  std::string_view text(what);
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  auto tail = text.find("; last read:");
  if (tail != std::string_view::npos) text = text.substr(0, tail);
  return std::string(text);
}

// Hands fn each character of text that lies outside JSON strings (the quotes
// themselves excluded), until fn returns false.
template <class F>
void for_each_outside_strings(std::string_view text, F&& fn) {
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (!fn(c)) {
      return;
    }
  }
}

}  // namespace

int json_nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  for_each_outside_strings(text, [&](char c) {
    if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      return deepest <= limit;
    }
    // Unbalanced closers are the parser's to report; they never deepen.
    if ((c == ']' || c == '}') && depth > 0) --depth;
    return true;
  });
  return deepest;
}

std::size_t json_value_count(std::string_view text, std::size_t limit) {
  std::size_t count = 1;
  for_each_outside_strings(text, [&](char c) {
    if (c == ',' || c == '[' || c == '{') ++count;
    return count <= limit;
  });
  return count;
}

Result<Json> parse_json_body(std::string_view text, const ArgumentBound& bound) {
  const std::size_t max_bytes = std::min(bound.max_bytes, kMaxBodyBytes);
  if (text.size() > max_bytes) {
    return make_error("the body is " + std::to_string(text.size()) +
                      " bytes long, more than the limit of " + std::to_string(max_bytes));
  }
  if (json_nesting_depth(text, kMaxBodyDepth) > kMaxBodyDepth) {
    return make_error("the body is nested deeper than the limit of " +
                      std::to_string(kMaxBodyDepth) + " levels");
  }
  if (bound.max_values != SIZE_MAX && json_value_count(text, bound.max_values) > bound.max_values) {
    return make_error("the body holds more than the limit of " + std::to_string(bound.max_values) +
                      " values");
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return make_error(parse_reason(e.what()));
  } catch (const std::bad_alloc&) {
    return make_error("there is not enough memory to read the body");
  } catch (...) {
    return make_error("the body is not valid JSON");
  }
}

Result<std::string> parse_command_name(std::string_view json_text) {
  if (json_text.size() > kMaxCommandNameBytes * 6 + 2) {  // every byte escaped, and quotes
    return make_error("the name is longer than " + std::to_string(kMaxCommandNameBytes) + " bytes");
  }
  auto parsed = parse_json_body(json_text);
  if (!parsed) return make_error(parsed.error());
  if (!parsed->is_string()) return make_error("the name is not text");
  std::string name = parsed->get<std::string>();
  if (name.size() > kMaxCommandNameBytes) {
    return make_error("the name is longer than " + std::to_string(kMaxCommandNameBytes) + " bytes");
  }
  // A C-string reader would stop at the NUL and run a different command.
  if (name.find('\0') != std::string::npos) return make_error("the name holds a NUL character");
  return name;
}

std::string unreadable_arguments(std::string_view command, std::string_view reason) {
  return "the arguments of command `" + std::string(command) +
         "` could not be read: " + std::string(reason);
}

}  // namespace zorva::shell

namespace zorva::shell {

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<Bytes> decode_bytes_body(std::string_view text, const ArgumentBound& bound) {
  const std::size_t max_bytes = std::min(bound.max_bytes, kMaxBodyBytes);
  if (text.size() % 4 != 0)
    return make_error("the bytes are not base64: the length is not a multiple of 4");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t size = text.size() / 4 * 3 - padding;
  if (size > max_bytes) {
    return make_error("the body is " + std::to_string(size) +
                      " bytes long, more than the limit of " + std::to_string(max_bytes));
  }
  Bytes out;
  try {
    out.data.reserve(size);
  } catch (const std::bad_alloc&) {
    return make_error("there is not enough memory to read the body");
  }
  const std::size_t data_end = text.size() - padding;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    int v = base64_value(static_cast<unsigned char>(text[i]));
    if (v < 0) {
      // Skipping what is not base64, as lenient decoders do, would alter the bytes.
      return make_error("the bytes are not base64: unexpected character at offset " +
                        std::to_string(i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over by the padding must be zero, or two texts would give one value.
  if (acc != 0) return make_error("the bytes are not base64: the padding bits are not zero");
  return out;
}

}  // namespace zorva::shell
