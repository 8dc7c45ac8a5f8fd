// The desktop notification of the background update check.
#pragma once

#include <string>

namespace zorva {

// Sends one freedesktop notification on a thread of its own and returns at once.
void send_update_notice(std::string title, std::string body);

}  // namespace zorva
