// Reading the process's environment.
#pragma once

#include <optional>
#include <string>

namespace zorva::platform {

// An environment variable's value when it is set, whatever bytes it holds (a
// path, which need not be text).
std::optional<std::string> env_value(const char* name);

// An environment variable's value when it is set and valid UTF-8 text.
std::optional<std::string> env_text(const char* name);

}  // namespace zorva::platform
