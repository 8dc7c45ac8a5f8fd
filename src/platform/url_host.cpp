#include "platform/url_host.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zorva::platform {
namespace {

constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadIdna = "invalid international domain name";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomainChar = "invalid domain character";

using Byte = unsigned char;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string percent_decoded(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// An opaque host keeps its text; only controls and non-ASCII bytes are escaped.
std::string c0_encoded(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : in) {
    const auto c = static_cast<Byte>(ch);
    if (c < 0x20 || c > 0x7E) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Characters that no host may contain; a domain also may not contain C0
// controls, '%' or DEL.
constexpr std::string_view kForbiddenHost("\0\t\n\r #/:<>?@[\\]^|", 17);

bool forbidden_host_char(Byte c) {
  return kForbiddenHost.find(static_cast<char>(c)) != std::string_view::npos;
}

bool forbidden_domain_char(Byte c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return make_error(kBadIpv6);
    p += 2;
    compress = ++index;
  }
  while (p < in.size()) {
    if (index == 8) return make_error(kBadIpv6);
    if (in[p] == ':') {
      if (compress >= 0) return make_error(kBadIpv6);
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) value = value * 16 + hex_value(in[p++]), ++length;
    if (at(p) == '.') {  // an IPv4 address in the last two pieces
      if (length == 0 || index > 6) return make_error(kBadIpv6);
      p -= length;
      int numbers = 0;
      while (p < in.size()) {
        if (numbers > 0) {
          if (in[p] != '.' || numbers >= 4) return make_error(kBadIpv6);
          ++p;
        }
        if (!is_digit(at(p))) return make_error(kBadIpv6);
        int part = -1;
        while (is_digit(at(p))) {
          if (part == 0) return make_error(kBadIpv6);  // no leading zeros
          part = (part < 0 ? 0 : part * 10) + (in[p++] - '0');
          if (part > 255) return make_error(kBadIpv6);
        }
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + part);
        if (++numbers == 2 || numbers == 4) ++index;
      }
      if (numbers != 4) return make_error(kBadIpv6);
      break;
    }
    if (at(p) == ':') {
      if (++p == in.size()) return make_error(kBadIpv6);
    } else if (p < in.size()) {
      return make_error(kBadIpv6);
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress >= 0) {
    for (int swaps = index - compress, i = 7; i != 0 && swaps > 0; --i, --swaps)
      std::swap(pieces[i], pieces[compress + swaps - 1]);
  } else if (index != 8) {
    return make_error(kBadIpv6);
  }

  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (pieces[i] >> shift) & 15;
      if (digit != 0 || started || shift == 0) out += kHex[digit], started = true;
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One part of an IPv4 address: decimal, 0x hex or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16, s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8, s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const bool ok = radix == 16 ? is_hex(c) : is_digit(c) && c - '0' < radix;
    if (!ok) return std::nullopt;
    value = value * radix + hex_value(c);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t dot; (dot = s.find('.')) != std::string_view::npos; s.remove_prefix(dot + 1))
    parts.push_back(s.substr(0, dot));
  parts.push_back(s);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A domain whose last label is a number is meant as an IPv4 address.
bool ends_in_number(std::string_view domain) {
  const auto last = split_dots(domain).back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  for (char c : last.substr(2)) {
    if (!is_hex(c)) return false;
  }
  return true;
}

Result<std::string> parse_ipv4(std::string_view domain) {
  const auto parts = split_dots(domain);
  if (parts.size() > 4) return make_error(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return make_error(kBadIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return make_error(kBadIpv4);
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return make_error(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

// The three full stops that IDNA maps to "." (UTS 46), as UTF-8.
constexpr std::string_view kOtherFullStops[] = {
    "\xE3\x80\x82",  // U+3002 ideographic full stop
    "\xEF\xBC\x8E",  // U+FF0E fullwidth full stop
    "\xEF\xBD\xA1",  // U+FF61 halfwidth ideographic full stop
};

// Browsers map these while turning the domain into ASCII, before anything
// looks at its labels; GLib maps them too, but only after it has dropped a
// final dot, so "localhost\u3002" would lose the dot that browsers keep (and
// read as plain "localhost"). Mapping them first gives the dot to every later
// rule. In valid UTF-8 these byte runs are always whole characters; anything
// invalid is refused further on all the same.
std::string with_ascii_full_stops(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size();) {
    const auto stop =
        std::find_if(std::begin(kOtherFullStops), std::end(kOtherFullStops),
                     [&](std::string_view s) { return domain.substr(i).starts_with(s); });
    if (stop != std::end(kOtherFullStops)) {
      out += '.';
      i += stop->size();
    } else {
      out += domain[i++];
    }
  }
  return out;
}

using GlibText = std::unique_ptr<gchar, decltype(&g_free)>;

// One label of a domain, never empty and holding no ".".
Result<std::string> label_to_ascii(std::string_view label) {
  const bool ascii =
      std::all_of(label.begin(), label.end(), [](char c) { return static_cast<Byte>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out = lowered(label);
  } else {
    const std::string text(label);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
      return make_error(kBadIdna);
    GlibText converted(g_hostname_to_ascii(text.c_str()), g_free);
    if (converted == nullptr) return make_error(kBadIdna);
    out = lowered(converted.get());
  }
  // A label that claims to be punycode must decode to a name that encodes
  // back to the same text; so must one that mapping made ("xn--a\uFF0Cb"
  // becomes "xn--a,b", which is no punycode at all). GLib may hand back
  // more than one label here (mapping can make a dot), so look at each.
  bool punycode = false;
  for (auto part : split_dots(out)) punycode = punycode || part.starts_with("xn--");
  if (punycode) {
    GlibText unicode(g_hostname_to_unicode(out.c_str()), g_free);
    GlibText again(unicode ? g_hostname_to_ascii(unicode.get()) : nullptr, g_free);
    if (!again || lowered(again.get()) != out) return make_error(kBadIdna);
  }
  return out;
}

// Browsers convert a domain label by label and keep empty labels as they
// are ("a..b", "b\u00FCcher..." with all its dots). GLib treats a final dot
// as the root and drops it, and refuses a punycode name that ends in one,
// so it only ever sees one non-empty label at a time.
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    const auto label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!label.empty()) {
      auto ascii = label_to_ascii(label);
      if (!ascii) return ascii;
      out += *ascii;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace

Result<std::string> parse_url_host(std::string_view input, bool special) {
  if (!input.empty() && input[0] == '[') {
    if (input.size() < 2 || input.back() != ']') return make_error(kBadIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_char(static_cast<Byte>(c))) return make_error(kBadDomainChar);
    }
    return c0_encoded(input);
  }
  const std::string decoded = percent_decoded(input);
  if (decoded.find('\0') != std::string::npos) return make_error(kBadDomainChar);
  auto ascii = domain_to_ascii(with_ascii_full_stops(decoded));
  if (!ascii) return ascii;
  if (ascii->empty()) return make_error(kEmptyHost);
  for (char c : *ascii) {
    if (forbidden_domain_char(static_cast<Byte>(c))) return make_error(kBadDomainChar);
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace zorva::platform
