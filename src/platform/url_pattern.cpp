#include "platform/url_pattern.hpp"

#include <algorithm>
#include <cctype>

namespace zorva::platform {
namespace {

constexpr std::string_view kAny = "*";
// Stands in for a host of "*" while the parser reads the pattern.
constexpr std::string_view kHostStandIn = "any.invalid";

// The pattern's text cut at its delimiters; nothing is normalised yet.
struct RawParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;  // the text after the host's ":", when there is one
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

Result<RawParts> split(std::string_view text, const std::string& what) {
  RawParts parts;
  // Browsers read a backslash as "/" in http(s) addresses ("http://h\x/" is
  // the host "h" and the path "/x/"): refuse it rather than cut it otherwise.
  if (text.find('\\') != std::string_view::npos) {
    return make_error(what + " holds \"\\\", which page addresses read as \"/\"");
  }
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return make_error(what + " does not start with a scheme followed by \"://\"");
  }
  parts.scheme = std::string(text.substr(0, sep));
  if (parts.scheme != kAny && !valid_scheme(parts.scheme)) {
    return make_error(what + " has an invalid scheme \"" + parts.scheme + "\"");
  }
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  std::string_view rest = text.substr(sep + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  if (authority.find('@') != std::string_view::npos) {
    return make_error(what + " holds a user name or password, which no page address is matched on");
  }
  // An IPv6 host keeps its colons inside the brackets.
  std::size_t host_end = 0;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return make_error(what + " has an unclosed \"[\" in its host");
    host_end = close + 1;
  } else {
    host_end = std::min(authority.find(':'), authority.size());
  }
  parts.host = std::string(authority.substr(0, host_end));
  std::string_view after_host = authority.substr(host_end);
  if (!after_host.empty()) {
    if (after_host[0] != ':') return make_error(what + " has text after its host");
    parts.port = std::string(after_host.substr(1));
  }
  if (parts.host.empty()) return make_error(what + " has no host");

  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  return parts;
}

bool contains_star(std::string_view s) {
  return s.find('*') != std::string_view::npos;
}

}  // namespace

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  const std::string what = "URL pattern \"" + std::string(text) + "\"";
  auto split_result = split(text, what);
  if (!split_result.ok()) return make_error(split_result.error());
  const RawParts& raw = *split_result;

  const bool any_scheme = raw.scheme == kAny;
  const bool any_host = raw.host == kAny;
  const bool any_port = raw.port == kAny;
  const bool port_written = raw.port.has_value() && !raw.port->empty() && !any_port;
  const bool any_path = raw.path.empty() || raw.path == "/" || raw.path == "/*";
  const bool any_query = !raw.query || raw.query->empty() || *raw.query == kAny;
  const bool any_fragment = !raw.fragment || raw.fragment->empty() || *raw.fragment == kAny;

  auto star_inside = [&](bool exact, std::string_view value) {
    return exact && contains_star(value);
  };
  if (star_inside(!any_host, raw.host) || star_inside(port_written, raw.port.value_or("")) ||
      star_inside(!any_path, raw.path) || star_inside(!any_query, raw.query.value_or("")) ||
      star_inside(!any_fragment, raw.fragment.value_or(""))) {
    return make_error(what + " uses \"*\" inside a component; it may only stand for a whole one");
  }

  // The URL parser normalises and checks the exact components. It reads the
  // pattern's own text, every delimiter kept where it was written and each
  // wildcard replaced by a neutral stand-in, so each exact part comes out as it
  // does in the address the pattern spells: blanks at the end of a part stay
  // (the parser trims only the ends of the whole text), an empty "?" or "#"
  // still ends the path.
  std::string spelled = any_scheme ? std::string("http") : raw.scheme;
  spelled += "://";
  spelled += any_host ? std::string(kHostStandIn) : raw.host;
  if (raw.port) spelled += ":" + (any_port ? std::string() : *raw.port);
  spelled += raw.path == "/*" ? std::string("/") : raw.path;
  if (raw.query) spelled += "?" + (*raw.query == kAny ? std::string() : *raw.query);
  if (raw.fragment) spelled += "#" + (*raw.fragment == kAny ? std::string() : *raw.fragment);
  auto url = Url::parse(spelled);
  if (!url.ok()) return make_error(what + ": " + url.error());
  if (!any_host && (!url->host() || url->host()->empty())) return make_error(what + " has no host");
  // The parser must cut the text where the pattern did; where it does not, a
  // wildcard part could take in text that was meant for an exact one.
  const bool same_cuts = (!any_host || url->host() == kHostStandIn) &&
                         (!any_path || url->path().empty() || url->path() == "/") &&
                         url->query().has_value() == raw.query.has_value() &&
                         url->fragment().has_value() == raw.fragment.has_value();
  if (!same_cuts) return make_error(what + " is read differently as a page address");

  UrlPattern pattern;
  pattern.text_ = std::string(text);
  if (!any_scheme) pattern.scheme_ = url->scheme();
  if (!any_host) pattern.host_ = *url->host();
  pattern.any_port_ = any_port;
  if (port_written) pattern.port_ = url->port_or_known_default();
  if (!any_path) pattern.path_ = url->path();
  if (!any_query) pattern.query_ = url->query();
  if (!any_fragment) pattern.fragment_ = url->fragment();
  return pattern;
}

bool UrlPattern::matches(const Url& url) const {
  if (scheme_ && url.scheme() != *scheme_) return false;
  if (host_ && url.host() != host_) return false;
  if (!any_port_) {
    // A written port compares with the address's effective port, so that
    // "http://h:80" and "http://h/" agree; no written port means none at all.
    if (port_ ? url.port_or_known_default() != port_ : url.port().has_value()) return false;
  }
  if (path_ && url.path() != *path_) return false;
  if (query_ && url.query() != query_) return false;
  if (fragment_ && url.fragment() != fragment_) return false;
  return true;
}

}  // namespace zorva::platform
