/*
 * Fills an application context from values compiled into the program: configuration strings and
 * JSON texts, the embedded page assets, a 4096-byte window icon, package details and the access
 * table. embedded_pages wraps the generated asset array as a span, and run_context_builder only
 * forwards to build_app_context. Each JSON text goes through nlohmann::json::parse, which throws
 * if it does not parse.
 */
#include "main/app_context.hpp"

#include <cstdio>
#include <cstdlib>

#include "app_config_values.hpp"
#include "bridge_scripts.hpp"

namespace zorva::generated {
extern const shell::EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
extern const std::uint8_t kWindowIconRgba[4096];
}  // namespace zorva::generated

namespace zorva {

std::span<const shell::EmbeddedAsset> embedded_pages() {
  return {generated::kEmbeddedAssets, generated::kEmbeddedAssetCount};
}

shell::AppContext run_context_builder(std::span<const shell::EmbeddedAsset> pages) {
  return build_app_context(pages);
}

shell::AppContext build_app_context(std::span<const shell::EmbeddedAsset> pages) {
  namespace g = generated;
  shell::AppContext ctx;

  auto& c = ctx.config;
  c.product_name = g::kProductName;
  c.version = g::kVersion;
  c.identifier = g::kIdentifier;
  c.frontend_dir = g::kFrontendDir;
  c.icons = g::kIcons;
  c.external_binaries = g::kExternalBinaries;
  c.page_api = g::kPageApi;
  c.gtk_app_id = g::kGtkAppId;
  c.freeze_prototype = g::kFreezePrototype;
  c.windows = nlohmann::json::parse(g::kWindowsJson);
  // The tray icon is set only when the generated optional holds a text; otherwise it keeps its
  // default.
  if (g::kTrayIconJson) c.tray_icon = nlohmann::json::parse(*g::kTrayIconJson);
  c.csp = g::kCsp;
  c.bundle = nlohmann::json::parse(g::kBundleJson);
  // "endpoints" sorts before "pubkey", so the sorted object keeps the written order.
  c.plugins["updater"] = nlohmann::json::parse(g::kUpdaterJson);

  ctx.assets = shell::AssetTable(pages);
  // Copies exactly the 4096 bytes the array is declared with: 1024 RGBA pixels at four bytes each.
  ctx.window_icon.assign(g::kWindowIconRgba, g::kWindowIconRgba + 4096);

  auto version = platform::SemVer::parse(g::kPackageVersionText);
  // A package version that does not parse is an internal fault, so the process aborts rather than
  // go on without a version.
  if (!version) {
    std::fprintf(stderr, "ZORVA app: internal fault: bad package version: %s\n",
                 version.error().c_str());
    std::abort();
  }
  ctx.package = shell::PackageInfo{g::kPackageName, std::move(version).value(), g::kPackageAuthors,
                                   g::kPackageDescription, g::kPackagePackageName};
  // The page bridge first; the dialog, opener and updater modules hook into it.
  ctx.page_api_scripts = {std::string(g::kPageBridgeJs), std::string(g::kDialogModuleJs),
                          std::string(g::kOpenerModuleJs), std::string(g::kUpdaterModuleJs)};
  ctx.access = app_access_table();
  return ctx;
}

}  // namespace zorva
