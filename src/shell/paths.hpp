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

// The folder that holds the web process extension the pages' channels use, when
// its module is there: the build's own folder in a development build, else
// web-extensions in the resource folder.
std::optional<std::filesystem::path> page_extension_folder();

}  // namespace zorva::shell
