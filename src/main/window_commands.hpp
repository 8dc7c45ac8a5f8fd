// Page commands that manage the companion server's windows.
#pragma once

#include <string_view>

#include "shell/invoke.hpp"

namespace zorva {

// A conversation identifier: one or more of 0-9 and a-z.
bool is_valid_chat(std::string_view chat);

void zorva_open(shell::Application& app, shell::Invoke& call);
void zorva_open_conversation(shell::Application& app, shell::Invoke& call);
void zorva_conversation_beside(shell::Application& app, shell::Invoke& call);
void zorva_window_scheme(shell::Application& app, shell::Invoke& call);

}  // namespace zorva
