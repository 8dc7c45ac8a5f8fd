// Grant patterns from the permission files and page addresses checked against them:
// a compiled pattern keeps its text, matches the address built from its own parts,
// and, written without wildcards, matches the address it spells.
// Input: the pattern, a line feed, an address.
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
  Parts a{p.scheme().value_or("http"),
          p.host().value_or("any.invalid"),
          "",
          p.path().value_or("/"),
          p.query(),
          p.fragment()};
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
  if (pattern->host())
    refused({own.scheme, "x" + own.host, own.port, own.path, own.query, own.fragment},
            "a pattern took another host");
  if (!pattern->any_port()) {
    const std::string other =
        pattern->port() ? std::to_string((*pattern->port() + 1) % 65536) : "1";
    refused({own.scheme, own.host, other, own.path, own.query, own.fragment},
            "a pattern took another port");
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
  if (pattern->fragment())
    refused({own.scheme, own.host, own.port, own.path, own.query, *own.fragment + "x"},
            "a pattern took another fragment");

  // A pattern without wildcards is read as the address it spells: that address
  // parses and the pattern takes it, whatever blanks, controls or odd hosts the
  // text holds (a pattern the parser would cut differently is refused).
  if (pattern_text.find('*') == std::string::npos) {
    auto spelled = Url::parse(pattern_text);
    FUZZ_CHECK(spelled.ok(), "a pattern without wildcards is no address");
    FUZZ_CHECK(pattern->matches(*spelled), "a pattern without wildcards refuses its own address");
    // Nor does it take more: a part it takes any of is one the address leaves
    // empty ("http://h\x/" must not become any path on host "h").
    FUZZ_CHECK(pattern->path() || spelled->path().empty() || spelled->path() == "/",
               "a pattern takes any path where its address has one");
    FUZZ_CHECK(pattern->query() || spelled->query().value_or("").empty(),
               "a pattern takes any query where its address has one");
    FUZZ_CHECK(pattern->fragment() || spelled->fragment().value_or("").empty(),
               "a pattern takes any fragment where its address has one");
  }
  return 0;
}
