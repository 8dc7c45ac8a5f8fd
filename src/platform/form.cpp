/*
 * Reads and writes form-encoded text: form_decode splits at '&' and then at the first '=', and
 * passes each half to percent_decode_lossy. That function turns escapes into bytes and repairs
 * UTF-8 once over the result. form_encode escapes each name and value with form_encode_component
 * and joins them.
 */
#include "platform/form.hpp"

#include "platform/utf8.hpp"

namespace zorva::platform {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view in, bool plus_is_blank) {
  std::string bytes;
  bytes.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plus_is_blank) {
      bytes += ' ';
    } else if (c == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Repair runs on the joined bytes, so a character spread over several escapes is judged as a
  // whole.
  return utf8_lossy(bytes);
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The "<=" lets the piece after a final '&' be looked at; start ends at size + 1.
  while (start <= input.size()) {
    size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view piece = input.substr(start, amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      // Only the first '=' splits: "a=b=c" gives name "a" and value "b=c". A piece without '='
      // gets an empty value.
      std::string_view name = eq == std::string_view::npos ? piece : piece.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      out.emplace_back(percent_decode_lossy(name, true), percent_decode_lossy(value, true));
    }
    start = amp + 1;
  }
  return out;
}

std::string form_encode_component(std::string_view value) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first, so byte 0xC3 becomes "%C3".
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode_component(k);
    out += '=';
    out += form_encode_component(v);
  }
  return out;
}

}  // namespace zorva::platform
