// The shell's own URL scheme, zorva://localhost/..., which serves the embedded pages.
#pragma once

namespace zorva::shell {
class Application;
// Registers the scheme with WebKit once per process; main thread only.
void ensure_own_scheme(Application& app);
}  // namespace zorva::shell
