#include "main/window_bounds.hpp"

#include "main/app_window.hpp"
#include "shell/application.hpp"

namespace zorva {

std::string call_party(const shell::Invoke& call) {
  return window_party(call.window);
}

Result<shell::Window> build_bounded_window(shell::Application& app, const std::string& party,
                                           const std::string& label, const platform::Url& address) {
  // The caps first: a refused window costs the page none of its allowance.
  auto slot = reserve_window(app, party);
  if (!slot) return make_error(slot.error());
  if (auto allowed = take_opening(party); !allowed) return make_error(allowed.error());
  // Built without any lock: from a command task the build waits for the main loop.
  auto built = build_app_window(app, label, address);
  if (built) slot->opened(label);
  return built;
}

}  // namespace zorva
