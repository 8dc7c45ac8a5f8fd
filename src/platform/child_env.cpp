#include "platform/child_env.hpp"

#include <thread>

#include "platform/utf8.hpp"

extern char** environ;

namespace zorva::platform {

namespace {

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace

std::vector<EnvEdit> env_cleanup_for(const std::optional<std::string>& appdir,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<EnvEdit> edits;
  if (!appdir || appdir->empty() || !is_valid_utf8(*appdir)) return edits;
  for (const auto& [name, value] : env) {
    // Entries that are not text are left as they are: they cannot point into
    // the image in a form we could recognise.
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    if (name == "ARGV0" || name == "OWD" || name == "APPDIR" || name == "APPIMAGE") {
      edits.push_back({name, std::nullopt});
    } else if (name == "GTK_THEME" && value.empty()) {
      edits.push_back({name, std::nullopt});
    } else if (value.find(*appdir) != std::string::npos) {
      std::string kept;
      size_t start = 0;
      while (start <= value.size()) {
        size_t colon = value.find(':', start);
        if (colon == std::string::npos) colon = value.size();
        std::string_view part(value.data() + start, colon - start);
        if (!part.empty() && part.find(*appdir) == std::string_view::npos) {
          if (!kept.empty()) kept += ':';
          kept += part;
        }
        start = colon + 1;
      }
      if (kept.empty()) {
        edits.push_back({name, std::nullopt});
      } else {
        edits.push_back({name, kept});
      }
    }
  }
  return edits;
}

std::vector<EnvEdit> appimage_env_cleanup() {
  const char* appdir = std::getenv("APPDIR");
  if (!appdir) return {};
  return env_cleanup_for(std::string(appdir), process_environment());
}

Command& apply_env_cleanup(Command& cmd) {
  for (const auto& e : appimage_env_cleanup()) {
    if (e.value) {
      cmd.env_set(e.name, *e.value);
    } else {
      cmd.env_remove(e.name);
    }
  }
  return cmd;
}

void reap_child(Child child) {
  (void)child.wait();
}

void reap_in_background(Child child) {
  std::thread(reap_child, std::move(child)).detach();
}

}  // namespace zorva::platform
