#include "platform/url.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace zorva::platform {
namespace {

constexpr const char* kRelative = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIdna = "invalid international domain name";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomainChar = "invalid domain character";

using Byte = unsigned char;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// ------------------------------------------------------------ percent-encoding

bool c0_control_set(Byte c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(Byte c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(Byte c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(Byte c) { return query_set(c) || c == '\''; }
bool path_set(Byte c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(Byte c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

using EncodeSet = bool (*)(Byte);

void encode_into(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<Byte>(ch);
    if (set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string encoded(std::string_view in, EncodeSet set) {
  std::string out;
  encode_into(out, in, set);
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

// Browsers ignore tabs and newlines anywhere in a URL.
std::string without_tab_newline(std::string_view in) {
  std::string out;
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// ------------------------------------------------------------ hosts

bool forbidden_host_char(Byte c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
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

using GlibText = std::unique_ptr<gchar, decltype(&g_free)>;

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true, punycode = false;
  for (char c : domain) ascii = ascii && static_cast<Byte>(c) < 0x80;
  if (ascii) {
    std::string out = lowered(domain);
    for (auto label : split_dots(out)) punycode = punycode || label.starts_with("xn--");
    // Labels that claim to be punycode must decode.
    if (punycode && GlibText(g_hostname_to_unicode(out.c_str()), g_free) == nullptr)
      return make_error(kBadIdna);
    return out;
  }
  if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr))
    return make_error(kBadIdna);
  GlibText converted(g_hostname_to_ascii(domain.c_str()), g_free);
  if (converted == nullptr) return make_error(kBadIdna);
  return lowered(converted.get());
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input[0] == '[') {
    if (input.size() < 2 || input.back() != ']') return make_error(kBadIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_char(static_cast<Byte>(c))) return make_error(kBadDomainChar);
    }
    return encoded(input, c0_control_set);
  }
  const std::string decoded = percent_decoded(input);
  if (decoded.find('\0') != std::string::npos) return make_error(kBadDomainChar);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  if (ascii->empty()) return make_error(kEmptyHost);
  for (char c : *ascii) {
    if (forbidden_domain_char(static_cast<Byte>(c))) return make_error(kBadDomainChar);
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

// ------------------------------------------------------------ parser

class UrlParser {
 public:
  static Result<Url> parse(std::string_view raw);

  // Parses a path from the front of `in` and returns what follows it. With
  // `whole` set (the path setter) "?" and "#" are part of the path.
  static std::string_view parse_path(Url& url, std::string_view in, bool whole);

 private:
  static Result<void> parse_authority(Url& url, std::string_view& rest);
  static void parse_file(Url& url, std::string_view& rest, Result<void>& status);
  static void parse_query_fragment(Url& url, std::string_view rest);
};

Result<Url> UrlParser::parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines
  // anywhere are dropped.
  while (!raw.empty() && static_cast<Byte>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<Byte>(raw.back()) <= 0x20) raw.remove_suffix(1);
  const std::string input = without_tab_newline(raw);

  if (input.empty() || !is_alpha(input[0])) return make_error(kRelative);
  std::size_t colon = 1;
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon == input.size() || input[colon] != ':') return make_error(kRelative);

  Url url;
  url.scheme_ = lowered(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = url.is_special();

  Result<void> status;
  if (url.scheme_ == "file") {
    parse_file(url, rest, status);
  } else if (special) {
    // "http:host", "http:/host" and "http:\\\\host" all mean "http://host".
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    status = parse_authority(url, rest);
    if (status) rest = parse_path(url, rest, false);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    status = parse_authority(url, rest);
    if (status) rest = parse_path(url, rest, false);
  } else if (rest.starts_with("/")) {
    rest = parse_path(url, rest, false);
  } else {
    url.opaque_path_ = true;
    const auto end = std::min(rest.find('?'), rest.find('#'));
    url.path_ = encoded(rest.substr(0, end), c0_control_set);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (!status) return Error{status.error()};
  parse_query_fragment(url, rest);
  url.serialise();
  return url;
}

Result<void> UrlParser::parse_authority(Url& url, std::string_view& rest) {
  const bool special = url.is_special();
  const auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username_ = encoded(userinfo.substr(0, colon), userinfo_set);
    if (colon != std::string_view::npos) url.password_ = encoded(userinfo.substr(colon + 1), userinfo_set);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return make_error(kEmptyHost);
  }

  // The port starts at the first ':' outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  const auto host_text = authority.substr(0, colon);
  if (host_text.empty() && (special || colon != std::string_view::npos)) return make_error(kEmptyHost);
  auto host = parse_host(host_text, special);
  if (!host) return Error{host.error()};
  url.host_ = std::move(*host);

  if (colon == std::string_view::npos) return {};
  const auto port_text = authority.substr(colon + 1);
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (!is_digit(c)) return make_error(kBadPort);
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return make_error(kBadPort);
  }
  if (!port_text.empty() && default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
  return {};
}

void UrlParser::parse_file(Url& url, std::string_view& rest, Result<void>& status) {
  url.host_ = "";
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    std::string_view after = rest.substr(2);
    const auto end = after.find_first_of("/\\?#");
    const auto host_text = after.substr(0, end);
    const bool drive = host_text.size() == 2 && is_alpha(host_text[0]) &&
                       (host_text[1] == ':' || host_text[1] == '|');
    if (!drive) {
      after.remove_prefix(end == std::string_view::npos ? after.size() : end);
      if (!host_text.empty()) {
        auto host = parse_host(host_text, true);
        if (!host) {
          status = Error{host.error()};
          return;
        }
        url.host_ = *host == "localhost" ? "" : std::move(*host);
      }
    }
    rest = after;
  }
  rest = parse_path(url, rest, false);
}

std::string_view UrlParser::parse_path(Url& url, std::string_view in, bool whole) {
  const bool special = url.is_special();
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  const auto single_dot = [](std::string_view s) { return s == "." || lowered(s) == "%2e"; };
  const auto double_dot = [](std::string_view s) {
    const auto l = lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
  };

  std::vector<std::string> segments;
  std::size_t p = 0;
  if (!in.empty() && is_slash(in[0])) {
    p = 1;
  } else if (!special && (in.empty() || (!whole && (in[0] == '?' || in[0] == '#')))) {
    // A non-special URL may have an empty path ("foo://host?q").
    url.path_.clear();
    if (whole && !url.host_) url.path_ = "/";
    return in;
  }
  std::string buffer;
  for (;; ++p) {
    const bool at_end = p == in.size() || (!whole && (in[p] == '?' || in[p] == '#'));
    if (at_end || is_slash(in[p])) {
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      buffer.clear();
      if (at_end) break;
    } else {
      encode_into(buffer, in.substr(p, 1), path_set);
    }
  }
  url.path_.clear();
  for (const auto& s : segments) url.path_ += "/" + s;
  return in.substr(p);
}

void UrlParser::parse_query_fragment(Url& url, std::string_view rest) {
  const auto hash = rest.find('#');
  if (!rest.empty() && rest[0] == '?')
    url.query_ = encoded(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1),
                         url.is_special() ? special_query_set : query_set);
  if (hash != std::string_view::npos) url.fragment_ = encoded(rest.substr(hash + 1), fragment_set);
}

// ------------------------------------------------------------ Url

Result<Url> Url::parse(std::string_view input) { return UrlParser::parse(input); }

bool Url::is_special() const { return special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_known_default() const {
  return port_ ? port_ : default_port(scheme_);
}

void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  UrlParser::parse_path(*this, without_tab_newline(path), true);
  serialise();
}

void Url::set_query(std::optional<std::string_view> query) {
  query_.reset();
  if (query) query_ = encoded(without_tab_newline(*query), is_special() ? special_query_set : query_set);
  strip_opaque_trailing_spaces();
  serialise();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  fragment_.reset();
  if (fragment) fragment_ = encoded(without_tab_newline(*fragment), fragment_set);
  strip_opaque_trailing_spaces();
  serialise();
}

// "about:x #y" without its fragment would end in a space that a new parse
// would trim; drop it now so the text reads back as the same URL.
void Url::strip_opaque_trailing_spaces() {
  if (!opaque_path_ || query_ || fragment_) return;
  while (!path_.empty() && path_.back() == ' ') path_.pop_back();
}

void Url::serialise() {
  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += "@";
    }
    href_ += *host_;
    if (port_) href_ += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.starts_with("//")) {
    href_ += "/.";  // keeps "//" at the start of the path from reading as a host
  }
  href_ += path_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

}  // namespace zorva::platform
