// UrlPattern: which page addresses a grant covers, written as a URL whose
// components are either exact values or "*" for any value, for example
// "http://127.0.0.1:*" (every http page on 127.0.0.1, at any port or none).
//
// Components: scheme, host, port, path, query and fragment. "*" must stand for
// a whole component; a port of "*" covers every port and also an address with
// no port. A pattern that leaves the query or the fragment out, or gives it
// empty, takes any; a path left out, empty or "/" (or "/*") takes any path too.
// Exact values are normalised by the same rules as Url (lower-case host,
// default port dropped, dot segments resolved), so they compare with parsed
// addresses as plain text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace zorva::platform {

class UrlPattern {
 public:
  // Errors name the pattern and what is wrong with it.
  static Result<UrlPattern> compile(std::string_view pattern);

  bool matches(const Url& url) const;

  // The pattern as it was written.
  const std::string& text() const { return text_; }

  // The compiled components; nullopt stands for "any".
  const std::optional<std::string>& scheme() const { return scheme_; }
  const std::optional<std::string>& host() const { return host_; }
  bool any_port() const { return any_port_; }
  // Meaningful only without any_port(): the port the address must have
  // (its scheme's default counts), or nullopt for an address with no port.
  std::optional<std::uint16_t> port() const { return port_; }
  const std::optional<std::string>& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  UrlPattern() = default;

  std::string text_;
  std::optional<std::string> scheme_;
  std::optional<std::string> host_;
  bool any_port_ = false;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace zorva::platform
