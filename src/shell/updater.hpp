// The shell's updater: asks the configured endpoints for a release manifest,
// offers a release only when it is newer than the running version, downloads
// the package into memory, checks its minisign signature against the configured
// key and installs exactly the bytes it checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/semver.hpp"
#include "shell/http_fetch.hpp"

namespace zorva::shell {

// Where the running program came from, as the manifest's platform keys and the
// installation step need it.
struct UpdateTarget {
  std::string os = "linux";
  std::string arch;         // "x86", "x86_64", "arm" or "aarch64"
  std::string bundle_type;  // "appimage", "deb" or "rpm"
  // The application image file to replace, for "appimage".
  std::optional<std::string> appimage_path;
  // The program that installs a system package with the administrator's
  // rights: the system's own, never whatever PATH finds first.
  std::string pkexec = "/usr/bin/pkexec";
};

// The processor name of this build, as manifests spell it.
std::string updater_arch();

struct UpdateLimits {
  std::size_t max_manifest_bytes = 1024 * 1024;
  // Far above any real package of the application, which is a few dozen MiB.
  std::size_t max_package_bytes = std::size_t{1} << 30;
  long connect_timeout_s = 30;
  // A manifest answer that takes longer than this is a failed endpoint.
  long manifest_timeout_s = 60;
  // A download slower than 1 KiB/s for this long is given up.
  long stall_timeout_s = 60;
  // The whole package download: an hour holds 1 GiB at 300 KB/s.
  long download_timeout_s = 3600;
};

// A release the manifest offers.
struct UpdateDescription {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;
  std::string target;  // the platform key whose entry was used, or "" for top-level fields
};

// The longest version text a manifest may offer; a version is shown in dialogs.
inline constexpr std::size_t kMaxVersionLength = 64;

// The manifest's answer for one target: a newer release, or nothing when the
// offered version is not greater than `current`. Its errors never quote the
// version text; an address they quote is cut short with control characters
// removed.
Result<std::optional<UpdateDescription>> parse_update_manifest(std::string_view body,
                                                               const platform::SemVer& current,
                                                               const UpdateTarget& target);

// The endpoint with its placeholders filled in, plain and percent-encoded alike.
std::string fill_endpoint(std::string url, const platform::SemVer& current,
                          const UpdateTarget& target);

// The reason phrase of an HTTP status, "Not Found" for 404.
std::string http_reason_phrase(long status);

class Updater {
 public:
  // `settings` is the updater's plugin object: {"endpoints": [...], "pubkey": "..."}.
  static Result<Updater> build(const nlohmann::json& settings, platform::SemVer current,
                               UpdateTarget target, UpdateLimits limits = {});

  // Asks the endpoints in order; nothing when no newer release is offered.
  Result<std::optional<UpdateDescription>> check() const;

  // The whole package, in a sealed memory file, bounded by the limits.
  Result<MemoryFile> download(const UpdateDescription& update) const;

  // The signature of `package` against the configured key.
  Result<void> verify(std::span<const std::uint8_t> package, const UpdateDescription& update) const;

  // Installs `package` (sealed) for the target's bundle type.
  Result<void> install(const MemoryFile& package) const;
  // The same for bytes in hand: they are staged in a sealed memory file first.
  Result<void> install(std::span<const std::uint8_t> package) const;

  // Download, verify and install, in that order, stopping at the first failure.
  Result<void> download_and_install(const UpdateDescription& update) const;

  const std::vector<std::string>& endpoints() const { return endpoints_; }
  const platform::SemVer& current_version() const { return current_; }

  // Extra request headers; an "Accept" given here replaces the default one.
  std::map<std::string, std::string> headers;
  // Certificates trusted instead of the system's (a host of one's own); empty:
  // the system's.
  std::string ca_file;

 private:
  Updater() = default;
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  platform::SemVer current_;
  UpdateTarget target_;
  UpdateLimits limits_;
};

}  // namespace zorva::shell
