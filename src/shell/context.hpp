// The context the application hands the shell when it is built: everything that
// was settled at build time. Read-only once built.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/semver.hpp"
#include "shell/access.hpp"
#include "shell/assets.hpp"

namespace zorva::shell {

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::string frontend_dir;
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  bool page_api = true;
  bool gtk_app_id = false;
  bool freeze_prototype = false;
  nlohmann::json windows = nlohmann::json::array();
  std::optional<nlohmann::json> tray_icon;
  std::optional<std::string> csp;
  std::map<std::string, nlohmann::json> plugins;
  // Packaging and other platforms' settings; nothing on Linux reads them at run time.
  nlohmann::json bundle = nlohmann::json::object();
};

struct PackageInfo {
  std::string name;
  platform::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  AssetTable assets;
  std::vector<std::uint8_t> window_icon;  // 32 x 32, RGBA, rows from the top
  PackageInfo package;
  std::vector<std::string> page_api_scripts;
  AccessTable access;
};

}  // namespace zorva::shell
