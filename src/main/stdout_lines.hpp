// The application's standard output. The writer itself lives in the platform layer,
// where the window shell reaches it too; the application keeps using these names.
#pragma once

#include "platform/stdout_lines.hpp"

namespace zorva {

using platform::dropped_lines_notice;
using platform::escape_for_line;
using platform::kServerOutputPatience;
using platform::LineWriter;
using platform::stdout_lines;
using platform::write_stdout_line;

}  // namespace zorva
