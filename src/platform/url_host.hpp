// The host part of a URL, parsed and serialised the way browsers do it.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace zorva::platform {

// `special` is true for the schemes with browser host rules (http, https, ws,
// wss, ftp, file). Their hosts are percent-decoded, turned into ASCII (IDNA
// for international names), lower-cased, and read as IPv4 when the last
// label is a number ("127.1" -> "127.0.0.1"). Other schemes keep an opaque
// host as written. "[...]" is IPv6 for every scheme and comes back in
// brackets, in its shortest form. An empty opaque host stays empty; an empty
// special one is "empty host".
//
// Errors: "empty host", "invalid international domain name",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character".
Result<std::string> parse_url_host(std::string_view input, bool special);

}  // namespace zorva::platform
