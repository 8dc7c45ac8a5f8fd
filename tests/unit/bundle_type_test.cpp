// Which kind of package this copy counts as, and so which file an update
// replaces: an application image only when the program runs from inside it.
#include "main/bundle_type.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "shell/update_install.hpp"
#include "test_support.hpp"

namespace zorva {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::string own_exe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(BundleType, AnImageOnlyWhenTheProgramRunsFromIt) {
  TempDir tmp;
  const auto image = tmp.write("ZORVA.AppImage", "image", true);
  fs::create_symlink(image, tmp.path / "link.AppImage");
  const auto folder = tmp.folder("folder.AppImage");
  // The image's mount (or extracted tree) and a program inside it.
  const auto mount = tmp.folder("mount_ZORVA");
  const auto inside = tmp.write("mount_ZORVA/usr/bin/zorva-app", "", true);
  fs::create_symlink(mount, tmp.path / "mount-link");
  // Another image's mount: the program does not run from there.
  const auto other_mount = tmp.folder("mount_OtherTool");
  const auto other = tmp.write("OtherTool.AppImage", "other", true);
  const auto outside = tmp.write("usr/bin/zorva-app", "", true);
  const auto sibling = tmp.write("mount_ZORVA2/usr/bin/zorva-app", "", true);
  using O = std::optional<std::string>;
  struct Case {
    const char* what;
    O appimage, appdir;
    std::string exe;
    std::optional<BundleType> packaged, expected;
  } cases[] = {
      {"running from the image's mount", image.string(), mount.string(), inside.string(),
       std::nullopt, BundleType::AppImage},
      {"an image beats the package", image.string(), mount.string(), inside.string(),
       BundleType::Deb, BundleType::AppImage},
      {"APPDIR through a link", image.string(), (tmp.path / "mount-link").string(), inside.string(),
       BundleType::Deb, BundleType::AppImage},
      {"a link to the image", (tmp.path / "link.AppImage").string(), mount.string(),
       inside.string(), BundleType::Deb, BundleType::AppImage},
      {"inherited from another image (the issue's OtherTool)", other.string(), other_mount.string(),
       outside.string(), BundleType::Deb, BundleType::Deb},
      {"inherited, not packaged", other.string(), other_mount.string(), outside.string(),
       std::nullopt, std::nullopt},
      {"a folder whose name only begins like APPDIR", image.string(), mount.string(),
       sibling.string(), BundleType::Deb, BundleType::Deb},
      {"APPIMAGE without APPDIR", image.string(), std::nullopt, inside.string(), BundleType::Deb,
       BundleType::Deb},
      {"APPDIR empty", image.string(), std::string(), inside.string(), BundleType::Deb,
       BundleType::Deb},
      {"APPDIR missing", image.string(), (tmp.path / "gone").string(), inside.string(),
       BundleType::Rpm, BundleType::Rpm},
      {"APPDIR is the program itself", image.string(), inside.string(), inside.string(),
       BundleType::Deb, BundleType::Deb},
      {"a folder is no image", folder.string(), mount.string(), inside.string(), BundleType::Deb,
       BundleType::Deb},
      {"a missing image", (tmp.path / "gone").string(), mount.string(), inside.string(),
       BundleType::Deb, BundleType::Deb},
      {"APPIMAGE empty", std::string(), mount.string(), inside.string(), BundleType::Rpm,
       BundleType::Rpm},
      {"unset, packaged", std::nullopt, std::nullopt, inside.string(), BundleType::Deb,
       BundleType::Deb},
      {"unset, not packaged", std::nullopt, std::nullopt, inside.string(), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundle_type_for(c.appimage, c.appdir, c.exe, c.packaged), c.expected) << c.what;
    // The updater replaces exactly what is counted here.
    EXPECT_EQ(shell::running_appimage_for(c.appimage, c.appdir, c.exe).has_value(),
              c.expected == BundleType::AppImage)
        << c.what;
  }
  EXPECT_EQ(bundle_type_name(BundleType::AppImage), "appimage");
  EXPECT_EQ(bundle_type_name(BundleType::Deb), "deb");
  EXPECT_EQ(bundle_type_name(BundleType::Rpm), "rpm");
}

// This process, through its environment: the test program runs from the build
// folder, so an APPIMAGE it inherits is someone else's image.
TEST(BundleType, ThisProcessCountsOnlyTheImageItRunsFrom) {
  TempDir tmp;
  const auto image = tmp.write("OtherTool.AppImage", "other", true);
  ScopedEnv appimage("APPIMAGE", image.c_str());
  {
    ScopedEnv appdir("APPDIR", tmp.folder("mount_OtherTool").c_str());
    EXPECT_NE(installed_bundle_type(), BundleType::AppImage);
    EXPECT_FALSE(shell::running_appimage());
    EXPECT_NE(shell::restart_program(), image.string());
  }
  {
    // The folder this program runs from, as an extracted image's tree would be.
    ScopedEnv appdir("APPDIR", fs::path(own_exe()).parent_path().c_str());
    EXPECT_EQ(installed_bundle_type(), BundleType::AppImage);
    EXPECT_EQ(shell::running_appimage(), image.string());
    EXPECT_EQ(shell::restart_program(), image.string());
  }
}

}  // namespace
}  // namespace zorva
