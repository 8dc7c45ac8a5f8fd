// Opening an address with the desktop's default handler (for web addresses, the
// user's browser).
#pragma once

#include <string>

#include "platform/result.hpp"

namespace zorva::shell {

Result<void> open_with_default_handler(const std::string& address);

}  // namespace zorva::shell
