/*
 * Reads typed named arguments from a call's JSON body. Each reader finds its value through lookup
 * and formats failures with invalid_args. A bytes body or a missing key fails alike for every
 * required reader, and type checks then say what was found and what was expected. read_channel and
 * read_calling_window also check the call's page and window fields.
 */
#include "shell/args.hpp"

#include <cmath>
#include <limits>

namespace zorva::shell {

namespace {

// Example: key "port" of command "listen" gives "invalid args `port` for command `listen`: "
// followed by the reason.
std::string invalid_args(const Invoke& call, std::string_view key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + reason;
}

// How the JSON reader names what it found.
std::string describe(const Json& v) {
  // Numbers and booleans are quoted with their own text and strings by their JSON form, so the
  // string x reads as string "x".
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string mismatch(const Json& v, const char* expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

// The value under key, or the reader's failure.
Result<const Json*> lookup(const Invoke& call, std::string_view key) {
  // A bytes payload has no keys, so every keyed read fails here.
  if (std::holds_alternative<Bytes>(call.body)) {
    return make_error(invalid_args(call, key,
                                   "command " + call.command + " expected a value for key " +
                                       std::string(key) +
                                       " but the IPC call used a bytes payload"));
  }
  const Json& body = std::get<Json>(call.body);
  auto missing = [&] {
    return make_error(invalid_args(
        call, key, "command " + call.command + " missing required key " + std::string(key)));
  };
  // A body that is not an object, such as an array, reports the key as missing rather than giving
  // a type error.
  if (!body.is_object()) return missing();
  auto it = body.find(key);
  if (it == body.end()) return missing();
  return &*it;
}

template <class T>
Result<T> read_unsigned(const Invoke& call, std::string_view key, const char* type_name) {
  auto v = lookup(call, key);
  if (!v) return make_error(v.error());
  const Json& j = **v;
  // Non-negative integers of either JSON kind pass; get<std::int64_t> is only reached for the
  // signed kind.
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
    auto n = j.get<std::uint64_t>();
    // For u16, 65535 passes, while 70000 fails with "invalid value: integer `70000`, expected
    // u16".
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    return make_error(invalid_args(
        call, key, "invalid value: integer `" + j.dump() + "`, expected " + type_name));
  }
  // Only negative integers reach this branch; -1 gives the same invalid-value message as an
  // overflow.
  if (j.is_number_integer()) {
    return make_error(invalid_args(
        call, key, "invalid value: integer `" + j.dump() + "`, expected " + type_name));
  }
  // Floats, strings and the rest are type mismatches; 3.5 gives "invalid type: floating point
  // `3.5`, expected u16".
  return make_error(invalid_args(call, key, mismatch(j, type_name)));
}

}  // namespace

Result<std::string> read_text(const Invoke& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return make_error(v.error());
  if (!(*v)->is_string()) return make_error(invalid_args(call, key, mismatch(**v, "a string")));
  return (*v)->get<std::string>();
}

Result<bool> read_bool(const Invoke& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return make_error(v.error());
  if (!(*v)->is_boolean()) return make_error(invalid_args(call, key, mismatch(**v, "a boolean")));
  return (*v)->get<bool>();
}

Result<double> read_number(const Invoke& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return make_error(v.error());
  // Integers are accepted too and converted to double.
  if (!(*v)->is_number()) return make_error(invalid_args(call, key, mismatch(**v, "f64")));
  return (*v)->get<double>();
}

Result<std::uint16_t> read_u16(const Invoke& call, std::string_view key) {
  return read_unsigned<std::uint16_t>(call, key, "u16");
}

Result<std::uint32_t> read_u32(const Invoke& call, std::string_view key) {
  return read_unsigned<std::uint32_t>(call, key, "u32");
}

Result<std::optional<std::string>> read_optional_text(const Invoke& call, std::string_view key) {
  // Bytes payloads still fail; lookup is called only for its message.
  if (std::holds_alternative<Bytes>(call.body)) {
    auto v = lookup(call, key);  // gives the bytes-payload reason
    return make_error(v.error());
  }
  const Json& body = std::get<Json>(call.body);
  // Unlike the required readers, a non-object body, a missing key and null all give an empty
  // optional.
  if (!body.is_object()) return std::optional<std::string>{};
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return make_error(invalid_args(call, key, mismatch(*it, "a string or null")));
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<Json> read_any(const Invoke& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return make_error(v.error());
  return **v;
}

Result<Channel> read_channel(const Invoke& call, std::string_view key) {
  auto text = read_text(call, key);
  if (!text) return make_error(text.error());
  auto id = parse_channel_reference(*text);
  // A call without a page fails with the same format message as a malformed reference.
  if (!id || !call.page) {
    return make_error("invalid channel value `" + *text + "`, expected a string in the `" +
                      std::string(kChannelPrefix) + "ID` format");
  }
  // The channel is tied to the calling page, its generation and its token.
  return Channel(call.page, call.page_generation, *id, call.page_token);
}

Result<Window> read_calling_window(const Invoke& call) {
  // Every web view of this shell is the own web view of its window; a call from
  // anything else could not name a window to act for.
  if (call.webview_label != call.window.label()) {
    return make_error("the calling web view is not the main web view of its window");
  }
  return call.window;
}

}  // namespace zorva::shell
