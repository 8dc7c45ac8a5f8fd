// The compiled-in application context.
#pragma once

#include <span>

#include "shell/access.hpp"
#include "shell/context.hpp"

namespace zorva {

// The embedded-page descriptor that the process entry hands the context builder.
std::span<const shell::EmbeddedAsset> embedded_pages();

// Body of the thread that makes the context.
shell::AppContext run_context_builder(std::span<const shell::EmbeddedAsset> pages);
shell::AppContext build_app_context(std::span<const shell::EmbeddedAsset> pages);

// The application's access table. Defined by the source that the build
// generates from config/permissions and config/capabilities.
shell::AccessTable app_access_table();

}  // namespace zorva
