// server_url: the companion server's address, set once when it is first
// announced, empty until then. Readers on any thread need no lock.
#pragma once

#include <optional>
#include <string_view>

#include "platform/url.hpp"

namespace zorva {

// Sets the address unless one is set already (the first value stays).
void set_server_url(const platform::Url& url);
// The address, or nothing before the server announced it.
const platform::Url* server_url();

// The leftmost server address in a line of the server's output: "http://127.0.0.1:",
// digits, "/", then everything up to the first white space. The line is any
// bytes; a sequence that is not UTF-8 counts as one character that is not
// white space, as it would after replacing it with U+FFFD.
std::optional<std::string_view> find_server_address(std::string_view line);

}  // namespace zorva
