/*
 * Builds the command access table from the build's sources and decides, for each call, which
 * entries admit a command. compile_access_table parses the manifest JSON, then compiles the URL
 * pattern and label globs of each allowed and denied entry once; build_access_table ends the
 * process on any error. At call time, call_origin_of sorts the page address into local or remote.
 * check_command_access then refuses on any denying entry that admits that origin, and otherwise
 * collects the allowed entries that admit the origin and match the window or web view label.
 */
#include "shell/access.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "shell/own_scheme.hpp"

namespace zorva::shell {
namespace {

using nlohmann::json;

// ------------------------------------------------------------ manifests

std::vector<std::string> texts(const json& j, const char* field) {
  // at() throws json::exception when the field is missing, and get() throws when it has the wrong
  // type; parse_manifests catches both, so one malformed manifest fails the whole parse.
  return j.at(field).get<std::vector<std::string>>();
}

PermissionSet parse_set(const json& j) {
  return PermissionSet{j.at("identifier").get<std::string>(), j.value("description", std::string()),
                       texts(j, "permissions")};
}

Permission parse_permission(const json& j) {
  Permission p;
  p.identifier = j.at("identifier").get<std::string>();
  p.commands_allow = texts(j, "commands_allow");
  p.commands_deny = texts(j, "commands_deny");
  // An absent scope list stays nullopt, which differs from a list written empty.
  if (j.contains("scope_allow")) p.scope_allow = j["scope_allow"].get<std::vector<json>>();
  if (j.contains("scope_deny")) p.scope_deny = j["scope_deny"].get<std::vector<json>>();
  if (j.contains("platforms")) p.platforms = texts(j, "platforms");
  if (j.contains("version")) p.version = j["version"].get<std::uint64_t>();
  return p;
}

PermissionManifest parse_manifest(const json& j) {
  PermissionManifest m;
  // default_set and global_scope_schema must be present, but may be null; null leaves the optional
  // empty.
  if (const json& d = j.at("default_set"); !d.is_null()) m.default_set = parse_set(d);
  for (const auto& [id, p] : j.at("permissions").items())
    m.permissions.emplace(id, parse_permission(p));
  for (const auto& [id, s] : j.at("permission_sets").items())
    m.permission_sets.emplace(id, parse_set(s));
  if (const json& g = j.at("global_scope_schema"); !g.is_null()) m.global_scope_schema = g;
  return m;
}

Result<std::map<std::string, PermissionManifest, std::less<>>> parse_manifests(
    std::string_view text) {
  try {
    std::map<std::string, PermissionManifest, std::less<>> manifests;
    const json all = json::parse(text);
    if (!all.is_object()) return make_error("the permission manifests are not a JSON object");
    for (const auto& [key, m] : all.items()) manifests.emplace(key, parse_manifest(m));
    return manifests;
  } catch (const json::exception& e) {
    return make_error(std::string("the permission manifests cannot be read: ") + e.what());
  }
}

// ------------------------------------------------------------ entries

Result<ResolvedCommand> compile_entry(const AccessEntrySource& source) {
  auto fail = [&](const std::string& why) {
    return make_error("access entry for \"" + std::string(source.key) + "\": " + why);
  };
  // Without a remote pattern text the entry admits only local pages.
  EntryOrigin context = EntryOrigin::local();
  if (source.remote) {
    auto pattern = platform::UrlPattern::compile(*source.remote);
    if (!pattern.ok()) return fail(pattern.error());
    context = EntryOrigin::remote(std::move(pattern).value());
  }
  // One label list is enough; an entry that names only windows matches on the window label alone.
  if (source.windows.empty() && source.webviews.empty()) {
    return fail("it names neither a window nor a web view label pattern");
  }
  // scope_id is always left empty here.
  ResolvedCommand entry{std::move(context), {}, {}, std::nullopt};
  for (std::string_view w : source.windows) entry.windows.emplace_back(w);
  for (std::string_view w : source.webviews) entry.webviews.emplace_back(w);
  return entry;
}

Result<ResolvedCommands> compile_entries(std::span<const AccessEntrySource> sources) {
  ResolvedCommands out;
  for (const AccessEntrySource& source : sources) {
    if (source.key.empty()) return make_error("access entry with an empty command key");
    auto entry = compile_entry(source);
    // The first bad entry stops the whole compile; its error already names the key.
    if (!entry.ok()) return make_error(entry.error());
    // Appending keeps each key's entries in the order the build resolved them.
    out[std::string(source.key)].push_back(std::move(entry).value());
  }
  return out;
}

bool any_matches(const std::vector<platform::GlobPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (p.matches(label)) return true;
  }
  return false;
}

// The transparent comparator lets a string_view key be looked up without building a string;
// nullptr means the key has no entries.
const std::vector<ResolvedCommand>* entries_for(const ResolvedCommands& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// ------------------------------------------------------------ origins

CallOrigin CallOrigin::local() {
  CallOrigin o;
  o.local_ = true;
  return o;
}

CallOrigin CallOrigin::remote(std::string address) {
  CallOrigin o;
  o.address_ = std::move(address);
  // An address that does not parse leaves url_ empty, so admits() refuses it for every remote
  // pattern, and it is never local either.
  if (auto url = platform::Url::parse(o.address_); url.ok()) o.url_ = std::move(url).value();
  return o;
}

CallOrigin call_origin_of(const std::string& page_address) {
  // The embedded pages are served under kOwnOrigin; its parsed scheme and host
  // are what a local page's address carries, whatever its path.
  static const platform::Url own = [] {
    auto url = platform::Url::parse(kOwnOrigin);
    if (!url.ok()) {
      std::fprintf(stderr, "ZORVA app: internal fault: the own origin does not parse: %s\n",
                   url.error().c_str());
      std::abort();
    }
    return std::move(url).value();
  }();
  auto url = platform::Url::parse(page_address);
  // Only scheme and host are compared, so any port difference or path under the own origin's
  // scheme and host still counts as local, e.g. the own origin with "/settings/x".
  if (url.ok() && url->scheme() == own.scheme() && url->host() == own.host()) {
    return CallOrigin::local();
  }
  return CallOrigin::remote(page_address);
}

bool EntryOrigin::admits(const CallOrigin& origin) const {
  // A local entry admits only local calls; a remote entry never admits a local call, even when the
  // pattern would match the own origin's address.
  if (!pattern_) return origin.is_local();
  return !origin.is_local() && origin.url() && pattern_->matches(*origin.url());
}

// ------------------------------------------------------------ the table

Result<AccessTable> compile_access_table(const AccessTableSource& source) {
  auto manifests = parse_manifests(source.manifests_json);
  if (!manifests.ok()) return make_error(manifests.error());
  auto allowed = compile_entries(source.allowed);
  if (!allowed.ok()) return make_error(allowed.error());
  auto denied = compile_entries(source.denied);
  if (!denied.ok()) return make_error(denied.error());
  return AccessTable{std::move(manifests).value(), std::move(allowed).value(),
                     std::move(denied).value()};
}

AccessTable build_access_table(const AccessTableSource& source) {
  auto table = compile_access_table(source);
  if (!table.ok()) {
    std::fprintf(stderr, "ZORVA app: internal fault: the access table cannot be built: %s\n",
                 table.error().c_str());
    // abort() does not flush stdio buffers, so the message is flushed first to make sure it is
    // seen.
    std::fflush(nullptr);
    std::abort();
  }
  return std::move(table).value();
}

// ------------------------------------------------------------ the check

// Every key is checked, the application's commands and the shell's modules'
// alike. The shell has no command for fetching channel data (page channels
// push their messages), so no command is exempt from the check.
Result<std::vector<const ResolvedCommand*>> check_command_access(const AccessTable& table,
                                                                 std::string_view key,
                                                                 std::string_view webview_label,
                                                                 std::string_view window_label,
                                                                 const CallOrigin& origin) {
  auto refused = [&] { return make_error("Command " + std::string(key) + " not allowed by ACL"); };

  // A denying entry wins on its origin alone: labels do not narrow a denial.
  if (const auto* denied = entries_for(table.denied, key)) {
    for (const ResolvedCommand& entry : *denied) {
      // The first denying entry that admits the origin refuses the call; its window and web view
      // patterns are never looked at.
      if (entry.context.admits(origin)) return refused();
    }
  }

  std::vector<const ResolvedCommand*> access;
  if (const auto* allowed = entries_for(table.allowed, key)) {
    for (const ResolvedCommand& entry : *allowed) {
      if (!entry.context.admits(origin)) continue;
      // Either label matching is enough; an empty glob list matches nothing.
      if (any_matches(entry.webviews, webview_label) || any_matches(entry.windows, window_label)) {
        access.push_back(&entry);
      }
    }
  }
  // A key with no admitting allowed entry, or no allowed entries at all, gets the same refusal
  // text as a denial.
  if (access.empty()) return refused();
  return access;
}

}  // namespace zorva::shell
