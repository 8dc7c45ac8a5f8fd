#include "main/bundle_type.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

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
                                          std::optional<BundleType> packaged) {
  if (appimage && !appimage->empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*appimage, ec)) return BundleType::AppImage;
  }
  return packaged;
}

std::optional<BundleType> installed_bundle_type() {
  const char* appimage = std::getenv("APPIMAGE");
  return bundle_type_for(appimage ? std::optional<std::string>(appimage) : std::nullopt,
                         packaged_bundle_type());
}

}  // namespace zorva
