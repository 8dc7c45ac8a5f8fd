// Folders the shell resolves for the application.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorva::shell {

// The running executable's folder, or nothing when it cannot be read.
std::optional<std::filesystem::path> executable_folder();

// The application's resource folder: in a development build the executable's
// own folder; else ../lib/<name> beside it when that exists; else inside an
// application image $APPDIR/usr/lib/<name>; else /usr/lib/<name>.
std::optional<std::filesystem::path> resource_folder(const std::string& package_name);

}  // namespace zorva::shell
