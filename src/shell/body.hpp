// Reading a page call's body: the JSON text a page sent, turned into a value
// only when it is small enough, shallow enough and valid through and through.
// Pure logic (no GTK, no WebKit), so unit tests and the fuzzer reach it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace zorva::shell {

using Json = nlohmann::json;

// No command needs more than a sliver of this; a page that sends more gets an
// error instead of making the application hold what it sent.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;  // 16 MiB
// Copying, comparing and dumping a JSON value recurse once per level: the bound
// keeps that far from the end of any thread's stack.
inline constexpr int kMaxBodyDepth = 256;
// Bodies above this size are parsed away from the main thread.
inline constexpr std::size_t kHeavyBodyBytes = 64u << 10;
// A command name is a short identifier; anything longer is not one.
inline constexpr std::size_t kMaxCommandNameBytes = 1024;

// What one command's arguments may hold: the body's bytes, and the values in it
// once parsed (every scalar, array and object counts one). Each value costs the
// application far more than its bytes (a "0," is two bytes of text and a dozen
// of parsed value), so a command that needs a few values says so and a page
// cannot make it hold millions.
struct ArgumentBound {
  std::size_t max_bytes = kMaxBodyBytes;
  std::size_t max_values = SIZE_MAX;
};

// At least the number of values in text (counted without parsing: one, plus one
// per separator and per opening bracket outside strings), stopping as soon as it
// passes limit.
std::size_t json_value_count(std::string_view text, std::size_t limit);

// The deepest nesting of arrays and objects in text, counted without parsing,
// stopping as soon as it passes limit (the result is then limit + 1). Brackets
// inside strings do not count.
int json_nesting_depth(std::string_view text, int limit);

// The JSON value of text, or why it cannot be had: too large, nested too deep,
// not JSON, or holding strings that do not decode (a lone surrogate escape,
// bytes that are not UTF-8). Never throws.
Result<Json> parse_json_body(std::string_view text, const ArgumentBound& bound = {});

// A command name sent as a JSON string: the name, whole, or why it is refused
// (not a JSON string, undecodable, too long, holding a NUL). Never throws.
Result<std::string> parse_command_name(std::string_view json_text);

// The argument body when a page sent a buffer: its bytes as they are.
struct Bytes {
  std::vector<std::uint8_t> data;
};

// The bytes of a buffer the bridge sent as base64 text (WebKit's script messages
// carry text cheaply, but turn typed arrays into objects with one key per byte).
// Refuses anything but strict, canonical base64 and more than kMaxBodyBytes
// bytes; never throws.
Result<Bytes> decode_bytes_body(std::string_view text, const ArgumentBound& bound = {});

// The error text a page gets when its arguments cannot be read.
std::string unreadable_arguments(std::string_view command, std::string_view reason);

}  // namespace zorva::shell
