// The application menu (its seven submenus) and what its items, and the tray's,
// do when chosen.
#pragma once

#include <string>

#include "platform/result.hpp"
#include "shell/menu.hpp"

namespace zorva {
namespace shell {
class Application;
}

// The maker's site: opened by the "site" item, named in the About box.
inline constexpr const char* kMakerSite = "https://zorva.app";
inline constexpr const char* kMakerSiteLabel = "zorva.app";
inline constexpr const char* kMakerCopyright = "© 2026 ZORVA";

// The application's menu hook.
Result<shell::Menu> build_app_menu(shell::Application& app);

// The menu itself, for a version text and the finished outside-terminal item.
Result<shell::Menu> app_menu(const std::string& version, shell::MenuItem outside);

// The item that opens the outside terminal, with its finished label.
Result<shell::MenuItem> term_outside_menu_item(shell::Application& app, const std::string& label);

// The one handler of chosen items, of the application menu and of the tray
// menu alike. It acts on the main thread: a call from another thread is posted
// there. Ids that no action names are ignored.
void handle_menu_event(shell::Application& app, const std::string& id);

}  // namespace zorva
