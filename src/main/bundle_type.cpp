#include "main/bundle_type.hpp"

#include "shell/update_install.hpp"

#ifndef ZORVA_BUNDLE_TYPE
#define ZORVA_BUNDLE_TYPE ""
#endif

namespace zorva {

std::string_view bundle_type_name(BundleType type) {
  switch (type) {
    case BundleType::AppImage:
      return "appimage";
    case BundleType::Deb:
      return "deb";
    case BundleType::Rpm:
      return "rpm";
  }
  return "";
}

std::optional<BundleType> packaged_bundle_type() {
  constexpr std::string_view kind = ZORVA_BUNDLE_TYPE;
  if (kind == "deb") return BundleType::Deb;
  if (kind == "rpm") return BundleType::Rpm;
  return std::nullopt;
}

std::optional<BundleType> bundle_type_for(const std::optional<std::string>& appimage,
                                          const std::optional<std::string>& appdir,
                                          const std::string& exe,
                                          std::optional<BundleType> packaged) {
  if (shell::running_appimage_for(appimage, appdir, exe)) return BundleType::AppImage;
  return packaged;
}

// The same rule as the updater's, through the same function: the kind the
// manifest is asked for and the file that is replaced never disagree.
std::optional<BundleType> installed_bundle_type() {
  if (shell::running_appimage()) return BundleType::AppImage;
  return packaged_bundle_type();
}

}  // namespace zorva
