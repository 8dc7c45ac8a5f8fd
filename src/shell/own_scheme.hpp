// The shell's own URL scheme, zorva://localhost/..., which serves the embedded pages.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace zorva::shell {
class Application;

// The scheme, and the origin, the embedded pages are served under.
inline constexpr const char* kOwnScheme = "zorva";
inline constexpr const char* kOwnOrigin = "zorva://localhost";

// Registers the scheme on the application's web context; main thread only.
void register_own_scheme(WebKitWebContext* ctx, Application& app);
}  // namespace zorva::shell
