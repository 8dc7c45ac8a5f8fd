// Installing a verified update package. The bytes given are the ones that were
// verified; nothing here reads a package back from a path someone else could
// have changed in between.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/result.hpp"

namespace zorva::shell {

class MemoryFile;

// Replaces `target` with `bytes`: written beside it (".NAME.update-XXXXXX",
// locked while this install owns it), flushed to disk, given the old file's
// mode, then renamed over it. A failure at any step leaves the old file as it
// was and no partial file behind. Left-overs of installs that were killed are
// removed first.
Result<void> replace_file_in_place(const std::string& target, std::span<const std::uint8_t> bytes);

// Removes the ".NAME.update-XXXXXX" files beside the image `target` that a
// killed or interrupted install left behind: ours (same owner), regular files,
// and only those no running install holds locked. Answers how many went.
std::size_t remove_stale_update_files(const std::string& target);

// Installs a deb or rpm package with elevated rights through `pkexec` (an
// absolute path). The package is handed over as the sealed memory file it was
// downloaded and verified in, which no process can change.
Result<void> install_system_package(const std::string& bundle_type, const MemoryFile& package,
                                    const std::string& pkexec);

// The application image this process runs from: `appimage` (APPIMAGE) when it
// names a regular file and the running executable `exe` (/proc/self/exe,
// resolved) lies inside the image's folder `appdir` (APPDIR, the image's mount
// or its extracted tree). A program that merely inherited APPIMAGE from a
// terminal or launcher that is itself an image runs from elsewhere, and that
// other image is not ours.
std::optional<std::string> running_appimage_for(const std::optional<std::string>& appimage,
                                                const std::optional<std::string>& appdir,
                                                const std::string& exe);

// The same for this process, the variables read anew on every call.
std::optional<std::string> running_appimage();

// The program a restart starts: the application image when one runs, else
// this executable's file (also when an update replaced it meanwhile).
std::string restart_program();

}  // namespace zorva::shell
