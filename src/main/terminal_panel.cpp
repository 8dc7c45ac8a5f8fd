#include "main/terminal_panel.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "terminal_panel_texts.hpp"

namespace zorva {

namespace {

std::string assemble() {
  // The library's texts, and the session view that ties an emulator to a session, go
  // to the page as one compact JSON object; the page only evaluates them when the
  // panel is first needed.
  nlohmann::json source = nlohmann::json::object();
  source["css"] = std::string(generated::kXtermCss);
  source["fit"] = std::string(generated::kXtermFitJs);
  source["js"] = std::string(generated::kXtermJs);
  source["unicode11"] = std::string(generated::kXtermUnicode11Js);
  source["session"] = std::string(generated::kTerminalSessionJs);
  std::string text = "if (location.hostname === '127.0.0.1') window.__zorvaXtermSource = ";
  try {
    text += source.dump();
  } catch (const std::exception& e) {
    // The inputs are fixed at build time; a library text that is not UTF-8 is a
    // broken build, not something a page can cause.
    std::fprintf(stderr, "ZORVA app: internal fault: the terminal library is not JSON text: %s\n",
                 e.what());
    std::fflush(nullptr);
    std::abort();
  }
  text += ";\n";
  text += generated::kTerminalPanelJs;
  return text;
}

}  // namespace

const std::string& build_terminal_panel_script() {
  static const std::string text = assemble();
  return text;
}

}  // namespace zorva
