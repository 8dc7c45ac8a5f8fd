// Which kind of package the running application was installed from: the updater
// fetches and installs a package of the same kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorva {

enum class BundleType { AppImage, Deb, Rpm };

// "appimage", "deb" or "rpm".
std::string_view bundle_type_name(BundleType type);

// The kind this build was packaged as ("deb" for the Debian package), if any;
// set when the package is built, never read from the environment.
std::optional<BundleType> packaged_bundle_type();

// An application image when `appimage` (APPIMAGE) is the image this process
// runs from: a regular file, with the running executable `exe` inside the
// image's folder `appdir` (APPDIR); otherwise the packaged kind, if any.
std::optional<BundleType> bundle_type_for(const std::optional<std::string>& appimage,
                                          const std::optional<std::string>& appdir,
                                          const std::string& exe,
                                          std::optional<BundleType> packaged);

// The same for this process, the environment read anew on every call. The
// update flow replaces exactly the image this counts.
std::optional<BundleType> installed_bundle_type();

}  // namespace zorva
