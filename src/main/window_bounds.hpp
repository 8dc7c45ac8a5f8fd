// What one page may open, on the application's side: page windows are built under
// the caps and the allowance of the party that asks (terminal/page_bounds.hpp holds
// both, shared with terminal windows and outside terminals).
#pragma once

#include <string>

#include "platform/result.hpp"
#include "platform/url.hpp"
#include "shell/invoke.hpp"
#include "shell/window.hpp"
#include "terminal/page_bounds.hpp"

namespace zorva {
namespace shell {
class Application;
}

// The party of a page command: the origin of the page on show in the calling window.
std::string call_party(const shell::Invoke& call);

// Builds a page window for the party: first room under the caps, then one opening of
// its allowance; the Spanish refusal past either.
Result<shell::Window> build_bounded_window(shell::Application& app, const std::string& party,
                                           const std::string& label, const platform::Url& address);

}  // namespace zorva
