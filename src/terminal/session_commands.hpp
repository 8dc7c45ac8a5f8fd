// The page commands that drive terminal sessions.
#pragma once

#include "shell/invoke.hpp"

namespace zorva {

// Resolves with the new session's summary; rejects when the calling page has no project folder.
void zorva_term_open(shell::Application& app, shell::Invoke& call);
void zorva_term_list(shell::Application& app, shell::Invoke& call);
void zorva_term_attach(shell::Application& app, shell::Invoke& call);
// Resolves only once the queued bytes are written and flushed.
void zorva_term_input(shell::Application& app, shell::Invoke& call);
void zorva_term_resize(shell::Application& app, shell::Invoke& call);
void zorva_term_close(shell::Application& app, shell::Invoke& call);

}  // namespace zorva
