#include "shell/http_fetch.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

namespace zorva::shell {

// ---------------------------------------------------------------- memory file

Result<MemoryFile> MemoryFile::create(const char* name) {
  MemoryFile f;
  f.fd_.reset(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!f.fd_) return platform::os_error(errno);
  return f;
}

MemoryFile::MemoryFile(MemoryFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      size_(std::exchange(other.size_, 0)),
      sealed_(std::exchange(other.sealed_, false)),
      map_(std::exchange(other.map_, nullptr)) {}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
  if (this != &other) {
    unmap();
    fd_ = std::move(other.fd_);
    size_ = std::exchange(other.size_, 0);
    sealed_ = std::exchange(other.sealed_, false);
    map_ = std::exchange(other.map_, nullptr);
  }
  return *this;
}

MemoryFile::~MemoryFile() {
  unmap();
}

void MemoryFile::unmap() {
  if (map_) ::munmap(const_cast<std::uint8_t*>(map_), size_);
  map_ = nullptr;
}

Result<void> MemoryFile::append(const void* data, std::size_t n) {
  if (sealed_) return make_error("the memory file is sealed");
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd_.get(), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    size_ += static_cast<std::size_t>(w);
  }
  return {};
}

Result<void> MemoryFile::seal() {
  if (sealed_) return {};
  if (::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) !=
      0) {
    return platform::os_error(errno);
  }
  sealed_ = true;
  if (size_ == 0) return {};
  // A private read-only mapping: it is no writable mapping the seal would have
  // to wait for, and reading it copies nothing.
  void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
  if (m == MAP_FAILED) return platform::os_error(errno);
  map_ = static_cast<const std::uint8_t*>(m);
  return {};
}

// ---------------------------------------------------------------- libcurl, opened when needed

namespace {

// The few libcurl functions the updater calls, looked up in the library the
// first time a request is made.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <typename F>
bool find(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// The library stays open for the life of the process once it was needed.
Result<const Curl*> load_curl() {
  static std::once_flag once;
  static Curl api;
  static std::string failure;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      failure = std::string("the HTTP client (libcurl.so.4) cannot be loaded: ") +
                (why ? why : "unknown reason");
      return;
    }
    bool all = find(lib, "curl_global_init", api.global_init) &&
               find(lib, "curl_easy_init", api.easy_init) &&
               find(lib, "curl_easy_cleanup", api.easy_cleanup) &&
               find(lib, "curl_easy_setopt", api.easy_setopt) &&
               find(lib, "curl_easy_getinfo", api.easy_getinfo) &&
               find(lib, "curl_easy_perform", api.easy_perform) &&
               find(lib, "curl_easy_strerror", api.easy_strerror) &&
               find(lib, "curl_slist_append", api.slist_append) &&
               find(lib, "curl_slist_free_all", api.slist_free_all);
    if (!all) {
      failure = "the HTTP client (libcurl.so.4) lacks a function the updater needs";
      return;
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = "the HTTP client could not be initialised";
    }
  });
  if (!failure.empty()) return make_error(failure);
  return &api;
}

// The body of an answer outside 200 to 299 is dropped unread; a host that goes
// on sending it past this many bytes is not listened to any longer. Neither
// libcurl's size limit (a declared length only) nor the stall rule (a fast
// sender) would end it, and the body of a redirect that is followed never even
// reaches the write callback: libcurl reads it to its end itself.
constexpr std::size_t kDroppedBodyLimit = 64 * 1024;

struct Transfer {
  const Curl* api = nullptr;
  CURL* curl = nullptr;
  std::size_t max_body = 0;
  bool checked_status = false;
  bool keep_body = false;
  bool too_large = false;
  std::size_t dropped = 0;
  bool dropped_cut = false;
  std::optional<Error> failure;
  std::optional<MemoryFile> body;
};

std::size_t take_body(Transfer* t, char* data, std::size_t n) {
  if (!t->checked_status) {
    t->checked_status = true;
    long status = 0;
    t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->keep_body = status >= 200 && status <= 299;
    if (t->keep_body) {
      auto f = MemoryFile::create("zorva-download");
      if (!f) {
        t->failure = f.failure();
        return 0;
      }
      t->body.emplace(std::move(f).value());
    }
  }
  if (!t->keep_body) {
    t->dropped += n;
    if (t->dropped > kDroppedBodyLimit) {
      t->dropped_cut = true;
      return 0;  // ends the transfer; the status is what counts
    }
    return n;
  }
  if (t->body->size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  if (auto w = t->body->append(data, n); !w) {
    t->failure = w.failure();
    return 0;
  }
  return n;
}

// libcurl's progress callback: it sees the bytes of every answer, a followed
// redirect's too. Nothing leaves it either.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->keep_body || received <= static_cast<curl_off_t>(kDroppedBodyLimit)) return 0;
  long status = 0;
  t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return 0;
  t->dropped_cut = true;
  return 1;  // ends the transfer
}

// libcurl's write callback: C code calls it, so nothing may leave it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return take_body(t, data, size * count);
  } catch (...) {
    t->failure = make_error("the download could not be kept");
    return 0;
  }
}

struct CurlHandle {
  const Curl* api;
  CURL* h;
  curl_slist* headers = nullptr;
  explicit CurlHandle(const Curl* a) : api(a), h(a->easy_init()) {}
  ~CurlHandle() {
    if (headers) api->slist_free_all(headers);
    if (h) api->easy_cleanup(h);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
};

bool same_name(const std::string& a, const char* b) {
  std::string lower(a);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == b;
}

std::string too_large_text(const HttpRequest& r) {
  return r.what + " is larger than the limit of " + std::to_string(r.max_body) + " bytes";
}

}  // namespace

std::string quoted_for_error(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) continue;
    if (out.size() >= max) {
      // Cut inside a character (the next byte continues it): its first bytes go
      // too, so no half character is shown.
      if ((c & 0xC0) == 0x80) {
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
          out.pop_back();
        }
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
      }
      return out + "…";
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

Result<HttpResponse> http_get(const HttpRequest& request) {
  auto loaded = load_curl();
  if (!loaded) return loaded.failure();
  const Curl* api = *loaded;
  // Before the handle: curl keeps a pointer to it until the handle is cleaned up.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlHandle c(api);
  if (!c.h) return make_error("the HTTP client could not be started");
  Transfer t;
  t.api = api;
  t.curl = c.h;
  t.max_body = request.max_body;

  bool accept_given = false;
  for (const auto& [name, value] : request.headers) {
    if (same_name(name, "accept")) accept_given = true;
    c.headers = api->slist_append(c.headers, (name + ": " + value).c_str());
  }
  if (!accept_given && !request.accept.empty()) {
    c.headers = api->slist_append(c.headers, ("Accept: " + request.accept).c_str());
  }
  auto set = api->easy_setopt;
  set(c.h, CURLOPT_URL, request.url.c_str());
  set(c.h, CURLOPT_HTTPHEADER, c.headers);
  set(c.h, CURLOPT_ERRORBUFFER, errbuf);
  set(c.h, CURLOPT_NOSIGNAL, 1L);
  set(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  set(c.h, CURLOPT_MAXREDIRS, 5L);
  set(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request made over https is never redirected to plain http.
  const bool secure = request.url.rfind("https://", 0) == 0;
  set(c.h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  if (!request.ca_file.empty()) set(c.h, CURLOPT_CAINFO, request.ca_file.c_str());
  set(c.h, CURLOPT_USERAGENT, "ZORVA-updater");
  set(c.h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
  set(c.h, CURLOPT_TIMEOUT, request.total_timeout_s);
  set(c.h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  set(c.h, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_s);
  set(c.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  set(c.h, CURLOPT_WRITEFUNCTION, on_body);
  set(c.h, CURLOPT_WRITEDATA, &t);
  set(c.h, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(c.h, CURLOPT_XFERINFODATA, &t);
  set(c.h, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = api->easy_perform(c.h);
  if (t.dropped_cut) {
    HttpResponse cut;
    api->easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &cut.status);
    return cut;
  }
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return make_error(too_large_text(request));
  if (t.failure)
    return Error{"the download could not be kept: " + t.failure->text, t.failure->os_code};
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : api->easy_strerror(rc);
    return make_error("the request to " + quoted_for_error(request.url) +
                      " failed: " + quoted_for_error(detail, 200));
  }
  HttpResponse out;
  api->easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &out.status);
  if (out.status >= 200 && out.status <= 299) {
    // An empty answer never reached the write callback.
    if (!t.body) {
      auto f = MemoryFile::create("zorva-download");
      if (!f) return f.failure();
      t.body.emplace(std::move(f).value());
    }
    if (auto s = t.body->seal(); !s) {
      return Error{"the download could not be sealed: " + s.failure().text, s.failure().os_code};
    }
    out.body = std::move(t.body);
  }
  return out;
}

}  // namespace zorva::shell
