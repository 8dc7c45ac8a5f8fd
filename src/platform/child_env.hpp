// The environment handed to child programs. Inside an application image our own
// environment points into the image's mount folder; children must not inherit that.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"

namespace zorva::platform {

// A variable name and its new value; no value removes the variable.
struct EnvEdit {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvEdit&) const = default;
};

// The edits for the given environment (name, value pairs in order) when APPDIR
// holds `appdir`; empty when appdir is unset or empty.
std::vector<EnvEdit> env_cleanup_for(const std::optional<std::string>& appdir,
                                     const std::vector<std::pair<std::string, std::string>>& env);

// The edits for this process's environment, read anew on every call.
std::vector<EnvEdit> appimage_env_cleanup();

// Applies the edits, in order, to a command's environment.
Command& apply_env_cleanup(Command& cmd);

// Waits for a child that was started and forgotten, so it never stays a zombie.
// Blocks until it ends; ownership of the child passes to it.
void reap_child(Child child);

// Hands the child to the one collector of the process (a thread started with the
// first child), which collects it the moment it ends. Never blocks, never starts a
// thread per child.
void reap_in_background(Child child);

}  // namespace zorva::platform
