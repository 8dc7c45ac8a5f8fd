// The set-up hook: runs once on the main thread when the event loop is ready.
#pragma once

#include "platform/result.hpp"

namespace zorva {
namespace shell {
class Application;
}

Result<void> setup_app(shell::Application& app);

// Builds the start window that shows while the companion server starts.
Result<void> build_splash_window(shell::Application& app);

}  // namespace zorva
