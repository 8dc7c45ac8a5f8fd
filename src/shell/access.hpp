// Command access control: which page may call which command.
//
// Every command a page sends, the application's own and the shell's modules'
// alike, is checked against an AccessTable before it goes anywhere. The table
// is resolved at build time from permission manifests and capabilities
// (tools/gen_access.py); the build hands it over as pattern texts, which are
// compiled here once, when the table is built, so that a call only matches.
//
// Shell command keys are "<module>:<command>" ("window:toggle_maximize"); the
// application's keys are its bare command names ("zorva_open").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/glob.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"
#include "platform/url_pattern.hpp"

namespace zorva::shell {

// One permission of a manifest, as compiled in (descriptions are not kept).
struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint64_t> version;
};

// A named group of permission references ("allow-title", "window:default").
struct PermissionSet {
  std::string identifier;
  std::string description;  // empty in the compiled form
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;  // identifier "default"
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Where a call comes from: a page of the shell's own scheme (local), or any
// other page, described by its full address (remote).
class CallOrigin {
 public:
  static CallOrigin local();
  // The address is parsed once here; one that does not parse stays remote and
  // matches no URL pattern.
  static CallOrigin remote(std::string address);

  bool is_local() const { return local_; }
  const std::string& address() const { return address_; }  // empty when local
  const std::optional<platform::Url>& url() const { return url_; }

 private:
  CallOrigin() = default;
  bool local_ = false;
  std::string address_;
  std::optional<platform::Url> url_;
};

// The origin of the page showing `page_address`: local for the shell's own
// scheme and host (kOwnOrigin), remote otherwise.
CallOrigin call_origin_of(const std::string& page_address);

// The origin side of a table entry: local pages, or remote pages whose address
// matches the entry's URL pattern.
class EntryOrigin {
 public:
  static EntryOrigin local() { return EntryOrigin(std::nullopt); }
  static EntryOrigin remote(platform::UrlPattern pattern) {
    return EntryOrigin(std::move(pattern));
  }

  bool is_local() const { return !pattern_; }
  const std::optional<platform::UrlPattern>& pattern() const { return pattern_; }
  bool admits(const CallOrigin& origin) const;

 private:
  explicit EntryOrigin(std::optional<platform::UrlPattern> pattern)
      : pattern_(std::move(pattern)) {}
  std::optional<platform::UrlPattern> pattern_;
};

// One entry admitting (or, in the denied map, refusing) calls of a command.
struct ResolvedCommand {
  EntryOrigin context;
  std::vector<platform::GlobPattern> windows;   // matched against the window's label
  std::vector<platform::GlobPattern> webviews;  // matched against the web view's label
  std::optional<std::uint64_t> scope_id;        // the table resolves no scopes: always none
};

using ResolvedCommands = std::map<std::string, std::vector<ResolvedCommand>, std::less<>>;

struct AccessTable {
  std::map<std::string, PermissionManifest, std::less<>> manifests;
  ResolvedCommands allowed;
  ResolvedCommands denied;
};

// The table as the build writes it: manifests as compact JSON, entries with
// their patterns as text, grouped by key in table order.
struct AccessEntrySource {
  std::string_view key;
  std::optional<std::string_view> remote;  // none: local pages
  std::vector<std::string_view> windows;
  std::vector<std::string_view> webviews;
};

struct AccessTableSource {
  std::string_view manifests_json;
  std::span<const AccessEntrySource> allowed;
  std::span<const AccessEntrySource> denied;
};

// Compiles every pattern of `source` once. Errors name the key and pattern.
Result<AccessTable> compile_access_table(const AccessTableSource& source);

// As compile_access_table(), for data compiled into the program: a fault there
// is a build fault and ends the process.
AccessTable build_access_table(const AccessTableSource& source);

// The entries that admit a call of `key` from the web view `webview_label`
// inside the window `window_label`, showing a page of `origin`, in table
// order; or the refusal "Command <key> not allowed by ACL".
Result<std::vector<const ResolvedCommand*>> check_command_access(const AccessTable& table,
                                                                 std::string_view key,
                                                                 std::string_view webview_label,
                                                                 std::string_view window_label,
                                                                 const CallOrigin& origin);

}  // namespace zorva::shell
