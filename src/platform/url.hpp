// Url: an absolute URL parsed and normalised the way browsers do (the WHATWG
// URL rules), so that the addresses web views report and the ones the
// application builds compare as the same text: scheme and host lower-cased,
// a default port dropped, "." and ".." resolved, "/" as the least path of
// http(s) URLs.
//
// Supported: every scheme; for the special schemes (http, https, ws, wss, ftp,
// file) the browser's host rules: domains (international ones through IDNA),
// IPv4 in all its historic forms, IPv6 in brackets. Not supported: relative
// URLs (there is no base to resolve them against) and the Windows drive
// letter quirks of file URLs beyond "file://C:/...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace zorva::platform {

class Url {
 public:
  // Errors: "relative URL without a base", "empty host", "invalid port number",
  // "invalid international domain name", "invalid IPv4 address",
  // "invalid IPv6 address", "invalid domain character".
  static Result<Url> parse(std::string_view input);

  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // The host as serialised: a lower-case domain, dotted IPv4, "[v6]" in
  // brackets, or an opaque host for other schemes. Absent for URLs such as
  // "about:blank" or "mailto:x@y"; empty for "file:///tmp".
  const std::optional<std::string>& host() const { return host_; }

  // Only a port written in the URL that differs from the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_known_default() const;

  // The path as serialised: "/a/b" for hierarchical URLs ("/" at least for
  // special schemes), the whole opaque text for "about:blank" -> "blank".
  const std::string& path() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }

  // Without the leading "?" and "#", percent-encoded as in str().
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The whole URL (a browser's href).
  const std::string& str() const { return href_; }

  // Editing keeps str() in step. Each value is taken as the new component,
  // percent-encoded as the parser would encode it there ("?" and "#" inside
  // a path become %3F and %23, "#" inside a query %23). set_path() leaves a
  // URL with an opaque path unchanged, as browsers do; "." and ".." in the new
  // path are resolved.
  void set_path(std::string_view path);
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  void serialise();
  void strip_opaque_trailing_spaces();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

}  // namespace zorva::platform
