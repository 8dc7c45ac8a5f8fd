// server_url: finding the companion server's address in what it prints.
#pragma once

#include <optional>
#include <string_view>

namespace zorva {

// The leftmost server address in a line of the server's output: "http://127.0.0.1:",
// digits, "/", then everything up to the first white space. The line is any
// bytes; a sequence that is not UTF-8 counts as one character that is not
// white space, as it would after replacing it with U+FFFD.
std::optional<std::string_view> find_server_address(std::string_view line);

}  // namespace zorva
