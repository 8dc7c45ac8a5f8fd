// The words pages and users see that more than one place says. Each is named
// once here, so a page that tells two refusals apart by their text can rely on
// every command wording the same case the same way.
#pragma once

namespace zorva::texts {

// The calling page is neither the companion server's home nor one of its rooms.
inline constexpr const char* kNotAProject = "Esta página no es de un proyecto de ZORVA.";
// The session asked for has ended or never was.
inline constexpr const char* kTerminalGone = "Esa terminal ya no existe.";

}  // namespace zorva::texts
