/*
 * Resolves folders from the executable's location as read through /proc/self/exe; resource_folder
 * builds on executable_folder, and page_extension_folder builds on resource_folder unless the
 * build fixes the extensions folder.
 */
#include "shell/paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace zorva::shell {

namespace fs = std::filesystem;

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> resource_folder(const std::string& package_name) {
  auto folder = executable_folder();
  if (!folder) {
    std::fprintf(stderr, "ZORVA app: internal fault: failed to get exe directory\n");
    // An unreadable executable folder ends the process here, so this function never returns
    // nullopt.
    std::abort();
  }
#ifdef ZORVA_DEV_BUILD
  (void)package_name;
  return folder;
#else
  std::error_code ec;
  fs::path beside = *folder / ".." / "lib" / package_name;
  if (fs::exists(beside, ec)) {
    fs::path canonical = fs::canonical(beside, ec);
    // A path that exists but cannot be made canonical falls through to the APPDIR and system
    // choices.
    if (!ec) return canonical;
  }
  if (const char* appdir = std::getenv("APPDIR")) {
    return fs::path(appdir) / "usr" / "lib" / package_name;
  }
  return fs::path("/usr/lib") / package_name;
#endif
}

std::optional<fs::path> page_extension_folder() {
#ifdef ZORVA_BUILD_EXTENSIONS_DIR
  fs::path folder = ZORVA_BUILD_EXTENSIONS_DIR;
#else
  auto resources = resource_folder("ZORVA");
  if (!resources) return std::nullopt;
  fs::path folder = *resources / "web-extensions";
#endif
  std::error_code ec;
  // The folder counts only when the extension module is a regular file in it.
  if (!fs::is_regular_file(folder / "libzorva_page_delivery.so", ec)) return std::nullopt;
  return folder;
}

}  // namespace zorva::shell
