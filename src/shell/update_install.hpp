// Installing a verified update package. The bytes given are the ones that were
// verified; nothing here reads a package back from a path someone else could
// have changed in between.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/result.hpp"

namespace zorva::shell {

// Replaces `target` with `bytes`: written beside it, flushed to disk, given the
// old file's mode, then renamed over it. A failure at any step leaves the old
// file as it was and no partial file behind.
Result<void> replace_file_in_place(const std::string& target, std::span<const std::uint8_t> bytes);

// Installs a deb or rpm package with elevated rights through pkexec. The
// package is handed over as a sealed memory file, which no process can change
// once it is written.
Result<void> install_system_package(const std::string& bundle_type,
                                    std::span<const std::uint8_t> bytes);

// The program a restart starts: the application image when one runs, else
// this executable's file (also when an update replaced it meanwhile).
std::string restart_program();

}  // namespace zorva::shell
