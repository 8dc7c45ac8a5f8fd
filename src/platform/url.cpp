/*
 * Turns URL text into a Url the way browsers do. UrlParser::parse takes the steps in a fixed
 * order: trim the input, read the scheme, read the authority (or the file host), then the path,
 * then the query and fragment, and last build href_ with serialise(). Host text goes to
 * parse_url_host; everything else is percent-encoded here with the encode sets below. Each setter
 * re-encodes its one component and calls serialise() again, so str() always matches the fields.
 */
#include "platform/url.hpp"

#include <algorithm>
#include <vector>

#include "platform/url_host.hpp"

namespace zorva::platform {
namespace {

constexpr const char* kRelative = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";

using Byte = unsigned char;

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  // Only ASCII capitals change: 'A' (65) plus 32 is 'a' (97); every other byte, including
  // non-ASCII ones, is kept.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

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

bool c0_control_set(Byte c) {
  // Escapes bytes below space and above '~', so DEL and every byte of non-ASCII UTF-8 are encoded:
  // "é" (0xC3 0xA9) becomes "%C3%A9". Each set below adds characters to one of these sets, and
  // userinfo escapes the most.
  return c < 0x20 || c > 0x7E;
}
bool fragment_set(Byte c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(Byte c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(Byte c) {
  return query_set(c) || c == '\'';
}
bool path_set(Byte c) {
  return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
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
      // The high nibble, then the low one: a space (0x20) becomes "%20".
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

// Browsers ignore tabs and newlines anywhere in a URL.
std::string without_tab_newline(std::string_view in) {
  std::string out;
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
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
  static Result<void> parse_file(Url& url, std::string_view& rest);
  static void parse_query_fragment(Url& url, std::string_view rest);
};

Result<Url> UrlParser::parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines
  // anywhere are dropped.
  while (!raw.empty() && static_cast<Byte>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<Byte>(raw.back()) <= 0x20) raw.remove_suffix(1);
  const std::string input = without_tab_newline(raw);

  // The scheme must begin with a letter, so "" and "/x" are refused as relative, because there is
  // no base to resolve them against.
  if (input.empty() || !is_alpha(input[0])) return make_error(kRelative);
  std::size_t colon = 1;
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.'))
    ++colon;
  // If the scheme characters end on anything other than ':', the input is refused: "example.com/x"
  // stops at '/'. "localhost:8080" passes, with scheme "localhost" and the opaque path "8080".
  if (colon == input.size() || input[colon] != ':') return make_error(kRelative);

  Url url;
  url.scheme_ = lowered(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  // Read after scheme_ is set, because is_special() checks scheme_.
  const bool special = url.is_special();

  Result<void> status;
  // file is tested before the other special schemes because it has its own host rules.
  if (url.scheme_ == "file") {
    status = parse_file(url, rest);
  } else if (special) {
    // "http:host", "http:/host" and "http:\\host" all mean "http://host".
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
    // The opaque path runs up to the first '?' or '#'. If there is neither, min keeps npos and the
    // path takes the whole of rest.
    const auto end = std::min(rest.find('?'), rest.find('#'));
    url.path_ = encoded(rest.substr(0, end), c0_control_set);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (!status) return status.failure();
  parse_query_fragment(url, rest);
  // Runs last, so href_ sees every component.
  url.serialise();
  return url;
}

Result<void> UrlParser::parse_authority(Url& url, std::string_view& rest) {
  const bool special = url.is_special();
  const auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);

  // The last '@' ends the userinfo: "a@b@host" gives username "a%40b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username_ = encoded(userinfo.substr(0, colon), userinfo_set);
    if (colon != std::string_view::npos)
      url.password_ = encoded(userinfo.substr(colon + 1), userinfo_set);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return make_error(kEmptyHost);
  }

  // The port starts at the first ':' outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  // The loop stops at the first ':' outside brackets, so in "[::1]:8080" the port is "8080".
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  const auto host_text = authority.substr(0, colon);
  if (host_text.empty() && (special || colon != std::string_view::npos))
    return make_error(kEmptyHost);
  auto host = parse_url_host(host_text, special);
  if (!host) return host.failure();
  url.host_ = std::move(*host);

  if (colon == std::string_view::npos) return {};
  const auto port_text = authority.substr(colon + 1);
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (!is_digit(c)) return make_error(kBadPort);
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return make_error(kBadPort);
  }
  if (!port_text.empty() && default_port(url.scheme_) != port)
    url.port_ = static_cast<std::uint16_t>(port);
  return {};
}

Result<void> UrlParser::parse_file(Url& url, std::string_view& rest) {
  // A file URL always has a host, which is empty unless one is given.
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
        auto host = parse_url_host(host_text, true);
        if (!host) return host.failure();
        url.host_ = *host == "localhost" ? "" : std::move(*host);
      }
    }
    rest = after;
  }
  rest = parse_path(url, rest, false);
  return {};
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
  // For a special URL with nothing after the host, the loop below stores one empty segment, giving
  // the path "/".
  if (!in.empty() && is_slash(in[0])) {
    p = 1;
  } else if (!special && (in.empty() || (!whole && (in[0] == '?' || in[0] == '#')))) {
    // A non-special URL may have an empty path ("foo://host?q").
    url.path_.clear();
    // When the path setter gets an empty path on a URL without a host, the path becomes "/".
    if (whole && !url.host_) url.path_ = "/";
    return in;
  }
  std::string buffer;
  for (;; ++p) {
    // With whole set, '?' and '#' are ordinary path bytes, and path_set encodes them as %3F and
    // %23.
    const bool at_end = p == in.size() || (!whole && (in[p] == '?' || in[p] == '#'));
    if (at_end || is_slash(in[p])) {
      // ".." removes the last segment, but never goes above the root. At the end it leaves an
      // empty segment, so "/a/b/.." becomes "/a/".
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
      // path_set does not escape '%', so a typed "%2e" stays literal in buffer, and the dot checks
      // above catch it in any case.
      encode_into(buffer, in.substr(p, 1), path_set);
    }
  }
  url.path_.clear();
  for (const auto& s : segments) url.path_ += "/" + s;
  // Returns what follows the path: empty, or starting at '?' or '#'.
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

Result<Url> Url::parse(std::string_view input) {
  return UrlParser::parse(input);
}

bool Url::is_special() const {
  return special_scheme(scheme_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  // An explicit port comes first, then the scheme's default. Schemes without a default give
  // nullopt.
  return port_ ? port_ : default_port(scheme_);
}

void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  // The result is not used: with whole set, the path takes all of the input.
  UrlParser::parse_path(*this, without_tab_newline(path), true);
  serialise();
}

void Url::set_query(std::optional<std::string_view> query) {
  query_.reset();
  if (query)
    query_ = encoded(without_tab_newline(*query), is_special() ? special_query_set : query_set);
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
  // Only an opaque path with neither a query nor a fragment is trimmed: "about:x #y" without its
  // fragment becomes "about:x".
  if (!opaque_path_ || query_ || fragment_) return;
  while (!path_.empty() && path_.back() == ' ') path_.pop_back();
}

void Url::serialise() {
  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    // Userinfo is written only if there is a username or password, and the ':' only if there is a
    // password.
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
