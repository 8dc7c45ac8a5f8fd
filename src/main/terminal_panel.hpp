// The terminal panel's page script: the terminal library's texts, handed only to
// pages on 127.0.0.1, followed by the panel itself. Installed in every page window.
#pragma once

#include <string>

namespace zorva {

// The assembled text, made on the first call and the same object for the life of
// the process; safe to call from several threads at once.
const std::string& build_terminal_panel_script();

}  // namespace zorva
