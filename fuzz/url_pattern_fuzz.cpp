// Grant patterns from the permission files and page addresses checked against them:
// a compiled pattern keeps its text, matches the address built from its own parts,
// and, written without wildcards, matches the address it spells.
// Input: the pattern, a line feed, an address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "platform/url.hpp"
#include "platform/url_pattern.hpp"

using zorva::platform::Url;
using zorva::platform::UrlPattern;

namespace {

// An address spelled from parts.
struct Parts {
  std::string scheme, host, port, path;  // port: "" for none
  std::optional<std::string> query, fragment;

  std::string text() const {
    std::string s = scheme + "://" + host;
    if (!port.empty()) s += ":" + port;
    s += path;
    if (query) s += "?" + *query;
    if (fragment) s += "#" + *fragment;
    return s;
  }
};

// An address every component of which the pattern takes: its exact values, and a
// stand-in for each wildcard.
Parts parts_of(const UrlPattern& p) {
  Parts a{p.scheme().value_or("http"), p.host().value_or("any.invalid"), "", p.path().value_or("/"),
          p.query(), p.fragment()};
  if (!p.any_port() && p.port()) a.port = std::to_string(*p.port());
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LineInput input(data, size);
  const std::string pattern_text(input.next_line());
  const std::string address_text(input.rest());

  auto pattern = UrlPattern::compile(pattern_text);
  auto address = Url::parse(address_text);
  if (!pattern) {
    FUZZ_CHECK(!pattern.error().empty(), "a pattern was refused without a reason");
    return 0;
  }
  FUZZ_CHECK(pattern->text() == pattern_text, "the pattern's text changed");
  if (address) (void)pattern->matches(*address);

  const Parts own = parts_of(*pattern);
  auto own_url = Url::parse(own.text());
  FUZZ_CHECK(own_url.ok(), "the pattern's own parts do not make an address");
  FUZZ_CHECK(pattern->matches(*own_url), "the pattern refuses the address made of its parts");

  // Each exact component changed alone: the pattern must refuse the address.
  auto refused = [&](Parts changed, const char* what) {
    auto url = Url::parse(changed.text());
    if (url && url->str() != own_url->str()) FUZZ_CHECK(!pattern->matches(*url), what);
  };
  if (pattern->host()) refused({own.scheme, "x" + own.host, own.port, own.path, own.query, own.fragment},
                               "a pattern took another host");
  if (!pattern->any_port()) {
    const std::string other = pattern->port() ? std::to_string((*pattern->port() + 1) % 65536) : "1";
    refused({own.scheme, own.host, other, own.path, own.query, own.fragment}, "a pattern took another port");
  }
  // The same length where it can (a separator stays, so a path stays one).
  auto last_changed = [](std::string s) {
    if (s.empty() || s.back() == '/') return s + "a";
    s.back() = s.back() == 'a' ? 'b' : 'a';
    return s;
  };
  if (pattern->path()) {
    refused({own.scheme, own.host, own.port, own.path + "x", own.query, own.fragment},
            "a pattern took a longer path");
    refused({own.scheme, own.host, own.port, last_changed(own.path), own.query, own.fragment},
            "a pattern took another path");
  }
  if (pattern->query()) {
    refused({own.scheme, own.host, own.port, own.path, *own.query + "x", own.fragment},
            "a pattern took a longer query");
    refused({own.scheme, own.host, own.port, own.path, last_changed(*own.query), own.fragment},
            "a pattern took another query");
  }
  if (pattern->fragment()) refused({own.scheme, own.host, own.port, own.path, own.query, *own.fragment + "x"},
                                   "a pattern took another fragment");

  // Patterns are written by hand in the permission files as plain addresses. Two
  // kinds of text are left out of this comparison because a pattern is cut into parts
  // before the address parser sees them: blanks and control characters, which the
  // parser drops only at the ends of the whole text ("http://h/a ?" keeps the path
  // "/a" as a pattern but spells "/a%20"), and backslashes, which the parser reads as
  // "/" in http(s) addresses ("http://h\x/" has the host "h\x" as a pattern). File
  // patterns are left out too: to the parser "file://c:/x" is a drive letter path.
  const bool plain = pattern->scheme() != "file" &&
                     std::none_of(pattern_text.begin(), pattern_text.end(), [](char c) {
                       return static_cast<unsigned char>(c) <= 0x20 || c == '\\';
                     });
  if (plain && pattern_text.find('*') == std::string::npos) {
    // A pattern may take texts that are no address ("file://h:/"); one that is must
    // be matched.
    auto spelled = Url::parse(pattern_text);
    if (spelled) {
      FUZZ_CHECK(pattern->matches(*spelled), "a pattern without wildcards refuses its own address");
    }
  }
  return 0;
}
