/*
 * Turns a release manifest into an offered update and carries that update to installation. check()
 * fills each endpoint's placeholders, fetches it within the manifest limits and passes the body to
 * parse_update_manifest, which picks the entry for this platform and keeps only a strictly newer
 * version. download() fetches the package into a memory file, verify() checks its minisign
 * signature against the key that build() already parsed, and install() either replaces the
 * application image in place or hands the package to a system installer. download_and_install runs
 * those three steps in order on one update, and build() validates every setting before any request
 * is made.
 */
#include "shell/updater.hpp"

#include "shell/http_fetch.hpp"
#include "shell/minisign.hpp"
#include "shell/update_install.hpp"

namespace zorva::shell {

namespace {

using nlohmann::json;

// Returned by check only when no endpoint recorded an error, for example when every endpoint
// answered with a status outside 2xx other than 204.
constexpr const char* kNoValidRelease = "Could not fetch a valid release JSON from the remote";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes past the inserted text, so a replacement that itself contains `from` is not
  // expanded again and the loop cannot run forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Three outcomes: an absent or null key succeeds with an empty optional, a string succeeds with
// its text, and any other kind fails with an error that names the key.
Result<std::optional<std::string>> optional_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return make_error(std::string("the `") + key + "` field of the release JSON is not a text");
  }
  return std::optional<std::string>(it->get<std::string>());
}

// `url` and `signature` of one release entry, with the texts the flow shows.
Error install_error_text(const std::string& step, const Error& e) {
  // Puts the step's words in front of the error's text and keeps its OS code, giving for example
  // "the package cannot be staged: " followed by the cause.
  return Error{step + ": " + e.text, e.os_code};
}

// Both fields are required, and `out` is written only after both have been read, so a failure
// leaves its fields as they were.
Result<void> read_package_fields(const json& entry, UpdateDescription& out) {
  auto url = optional_text(entry, "url");
  if (!url) return url.failure();
  if (!*url) return make_error("the `url` field was not set on the updater response");
  auto sig = optional_text(entry, "signature");
  if (!sig) return sig.failure();
  if (!*sig) return make_error("the `signature` field was not set on the updater response");
  out.download_url = std::move(**url);
  out.signature = std::move(**sig);
  return {};
}

}  // namespace

// Chosen when compiling, so a build for a processor not listed here does not compile at all
// instead of sending a wrong name; i386 is spelled "x86".
std::string updater_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#else
#error "the updater knows no name for this processor"
#endif
}

std::string fill_endpoint(std::string url, const platform::SemVer& current,
                          const UpdateTarget& target) {
  const std::pair<const char*, std::string> values[] = {
      {"current_version", current.to_string()},
      {"target", target.os},
      {"arch", target.arch},
      {"bundle_type", target.bundle_type},
  };
  for (const auto& [name, value] : values) {
    std::string n(name);
    replace_all(url, "{{" + n + "}}", value);
    // Percent-encoded braces are matched in upper and lower case, since a URL may carry either
    // spelling.
    replace_all(url, "%7B%7B" + n + "%7D%7D", value);
    replace_all(url, "%7b%7b" + n + "%7d%7d", value);
  }
  return url;
}

// Only the listed codes are named; any other status gets the fixed unknown text. Used in
// download's error message.
std::string http_reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

Result<std::optional<UpdateDescription>> parse_update_manifest(std::string_view body,
                                                               const platform::SemVer& current,
                                                               const UpdateTarget& target) {
  // Parsing with exceptions off: malformed text gives a discarded value instead of throwing.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return make_error("the release JSON cannot be read");
  if (!doc.is_object()) return make_error("the release JSON is not an object");

  auto version_text = optional_text(doc, "version");
  if (!version_text) return version_text.failure();
  if (!*version_text) return make_error("the `version` field was not set on the updater response");
  std::string_view vt = **version_text;
  // Only one leading 'v' is dropped, so "v1.4.0" parses as 1.4.0.
  if (vt.starts_with('v')) vt.remove_prefix(1);
  // The version is shown to the user, so it is never quoted back before it
  // parsed, and a valid one is still bounded (a version of 200 KB is no version
  // anyone released).
  if (vt.size() > kMaxVersionLength) {
    // The length is checked after the 'v' is dropped and before parsing, so a text of 65
    // characters fails even when it is a valid version.
    return make_error("the release JSON's version is longer than " +
                      std::to_string(kMaxVersionLength) + " characters");
  }
  auto version = platform::SemVer::parse(vt);
  if (!version) return make_error("the release JSON's version is not a semantic version");

  UpdateDescription out;
  // The version is stored in its parsed, normalised form rather than as the manifest spelled it.
  out.version = version->to_string();
  out.current_version = current.to_string();
  auto notes = optional_text(doc, "notes");
  if (!notes) return notes.failure();
  out.notes = std::move(*notes);
  auto date = optional_text(doc, "pub_date");
  if (!date) return date.failure();
  out.pub_date = std::move(*date);

  auto platforms = doc.find("platforms");
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return make_error("the `platforms` field of the release JSON is not an object");
    }
    // The key with the bundle type is tried first. For linux, x86_64 and appimage that means
    // "linux-x86_64-appimage" and then "linux-x86_64"; the first key found wins and is recorded in
    // out.target.
    const std::string keys[] = {target.os + "-" + target.arch + "-" + target.bundle_type,
                                target.os + "-" + target.arch};
    const json* entry = nullptr;
    for (const auto& key : keys) {
      auto it = platforms->find(key);
      if (it != platforms->end()) {
        entry = &*it;
        out.target = key;
        break;
      }
    }
    // Once a platforms object is present, the top-level url and signature are never used as a
    // fallback.
    if (!entry) {
      return make_error("the release JSON has no entry for " + keys[0] + " nor for " + keys[1]);
    }
    if (!entry->is_object()) {
      return make_error("the release JSON's entry for " + out.target + " is not an object");
    }
    if (auto r = read_package_fields(*entry, out); !r) return r.failure();
  } else {
    // With platforms absent or null, url and signature come from the top level and out.target
    // stays empty.
    if (auto r = read_package_fields(doc, out); !r) return r.failure();
  }

  // Only a strictly greater version by precedence is offered: never the same
  // release again, never a downgrade.
  if (!(*version > current)) return std::optional<UpdateDescription>();
  // Reached only for a greater version. An equal or older release still had to carry a readable
  // url and signature, because those fields are read before the comparison.
  return std::optional<UpdateDescription>(std::move(out));
}

Result<Updater> Updater::build(const json& settings, platform::SemVer current, UpdateTarget target,
                               UpdateLimits limits) {
  if (!settings.is_object()) return make_error("the updater has no settings");
  auto eps = settings.find("endpoints");
  if (eps == settings.end() || !eps->is_array() || eps->empty()) {
    return make_error("the updater has no endpoints");
  }
  Updater u;
  for (const auto& e : *eps) {
    if (!e.is_string()) return make_error("an updater endpoint is not a text");
    std::string url = e.get<std::string>();
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      return make_error("the updater endpoint " + url + " is not an http or https address");
    }
    u.endpoints_.push_back(std::move(url));
  }
  auto key = settings.find("pubkey");
  if (key == settings.end() || !key->is_string()) return make_error("the updater has no pubkey");
  u.pubkey_ = key->get<std::string>();
  // A key that cannot be read fails now rather than after a download.
  if (auto k = parse_minisign_public_key(u.pubkey_); !k) return k.failure();
  u.current_ = std::move(current);
  u.target_ = std::move(target);
  // A system whose pkexec lives elsewhere names it here; only an absolute path
  // is taken, so PATH never decides who asks for the administrator's password.
  if (auto p = settings.find("pkexec"); p != settings.end()) {
    if (!p->is_string() || !p->get<std::string>().starts_with("/")) {
      return make_error("the updater's pkexec is not an absolute path");
    }
    u.target_.pkexec = p->get<std::string>();
  }
  u.limits_ = limits;
  return u;
}

Result<std::optional<UpdateDescription>> Updater::check() const {
  // Endpoints are tried in order. A transport or parse failure is remembered, with the latest one
  // kept, and the next endpoint is tried; a status outside 2xx is skipped without recording
  // anything.
  std::optional<Error> last_error;
  for (const auto& endpoint : endpoints_) {
    HttpRequest req;
    req.url = fill_endpoint(endpoint, current_, target_);
    req.headers = headers;
    req.accept = "application/json";
    req.max_body = limits_.max_manifest_bytes;
    req.connect_timeout_s = limits_.connect_timeout_s;
    req.total_timeout_s = limits_.manifest_timeout_s;
    req.stall_timeout_s = limits_.stall_timeout_s;
    req.what = "the release JSON";
    req.ca_file = ca_file;
    auto resp = http_get(req);
    if (!resp) {
      last_error = resp.failure();
      continue;
    }
    // 204 means the server has nothing to offer, so the search ends at once without asking the
    // other endpoints.
    if (resp->status == 204) return std::optional<UpdateDescription>();
    if (resp->status < 200 || resp->status > 299) continue;
    // A successful parse returns at once, including the "no newer release" answer. The https rule
    // below fails the whole check instead of moving on to the next endpoint.
    auto parsed = parse_update_manifest(resp->text(), current_, target_);
    if (parsed && *parsed && req.url.starts_with("https://") &&
        !(*parsed)->download_url.starts_with("https://")) {
      // What a manifest fetched over https names is fetched over https too, as a
      // redirect from https is never followed to plain http.
      return make_error(
          "the release JSON fetched over https names a package address that is "
          "not https: " +
          quoted_for_error((*parsed)->download_url));
    }
    if (parsed) return parsed;
    last_error = parsed.failure();
  }
  if (last_error) return *last_error;
  return make_error(kNoValidRelease);
}

// Uses the package limits rather than the manifest ones: a larger body bound and a total timeout
// that covers the whole transfer.
Result<MemoryFile> Updater::download(const UpdateDescription& update) const {
  HttpRequest req;
  req.url = update.download_url;
  req.headers = headers;
  req.accept = "application/octet-stream";
  req.max_body = limits_.max_package_bytes;
  req.connect_timeout_s = limits_.connect_timeout_s;
  req.stall_timeout_s = limits_.stall_timeout_s;
  // A server that trickles just above the stall rule ends here too.
  req.total_timeout_s = limits_.download_timeout_s;
  req.what = "the update package";
  req.ca_file = ca_file;
  auto resp = http_get(req);
  if (!resp) return resp.failure();
  if (resp->status < 200 || resp->status > 299) {
    // For example, "Download request failed with status: 404 Not Found".
    return make_error("Download request failed with status: " + std::to_string(resp->status) + " " +
                      http_reason_phrase(resp->status));
  }
  // A missing body or one with no bytes counts as a failure, so verify never receives an empty
  // download from here.
  if (!resp->body || resp->body->size() == 0) return make_error("the update package is empty");
  return std::move(*resp->body);
}

Result<void> Updater::verify(std::span<const std::uint8_t> package,
                             const UpdateDescription& update) const {
  // Rejected before the signature is checked, whoever calls it.
  if (package.empty()) return make_error("the update package is empty");
  return verify_minisign(package, update.signature, pubkey_);
}

Result<void> Updater::install(const MemoryFile& package) const {
  if (!package.sealed()) return make_error("the update package is not sealed");
  // "appimage" replaces the file at appimage_path. Every other bundle type goes to
  // install_system_package, which accepts only "deb" and "rpm" and rejects anything else.
  if (target_.bundle_type == "appimage") {
    if (!target_.appimage_path || target_.appimage_path->empty()) {
      return make_error("the running application image cannot be found: APPIMAGE is not set");
    }
    return replace_file_in_place(*target_.appimage_path, package.bytes());
  }
  return install_system_package(target_.bundle_type, package, target_.pkexec);
}

Result<void> Updater::install(std::span<const std::uint8_t> package) const {
  // The bytes are copied into a new memory file and sealed, so they reach the sealed install path;
  // each failure names the step where it happened.
  auto staged = MemoryFile::create("zorva-update");
  if (!staged) return install_error_text("the package cannot be staged", staged.failure());
  if (auto w = staged->append(package.data(), package.size()); !w) {
    return install_error_text("the package cannot be staged", w.failure());
  }
  if (auto s = staged->seal(); !s)
    return install_error_text("the package cannot be sealed", s.failure());
  return install(*staged);
}

Result<void> Updater::download_and_install(const UpdateDescription& update) const {
  // Stops at the first failure; nothing is installed unless both the download and the signature
  // check succeeded.
  auto package = download(update);
  if (!package) return package.failure();
  // Sealed before the check: the very bytes that were verified are installed.
  if (auto v = verify(package->bytes(), update); !v) return v;
  return install(*package);
}

}  // namespace zorva::shell
