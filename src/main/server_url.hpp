// server_url: the companion server's address, set once when it is first
// announced, empty until then. Readers on any thread need no lock.
#pragma once

#include <optional>

#include "platform/url.hpp"

namespace zorva {

// Sets the address unless one is set already (the first value stays).
void set_server_url(const platform::Url& url);
// The address, or nothing before the server announced it.
const platform::Url* server_url();

}  // namespace zorva
