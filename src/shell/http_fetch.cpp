#include "shell/http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace zorva::shell {

namespace {

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  std::size_t max_body = 0;
  bool checked_status = false;
  bool keep_body = false;
  bool too_large = false;
  std::vector<std::uint8_t> body;
};

std::size_t take_body(Transfer* t, char* data, std::size_t n);

// libcurl's write callback: C code calls it, so nothing may leave it; memory that
// cannot be had ends the transfer as too large.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return take_body(t, data, size * count);
  } catch (...) {
    t->too_large = true;
    return 0;
  }
}

std::size_t take_body(Transfer* t, char* data, std::size_t n) {
  if (!t->checked_status) {
    t->checked_status = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->keep_body = status >= 200 && status <= 299;
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // One allocation of the announced size: growing by doubling would hold
    // up to twice the package for a moment.
    if (t->keep_body && announced > 0 && static_cast<std::uint64_t>(announced) <= t->max_body) {
      t->body.reserve(static_cast<std::size_t>(announced));
    }
  }
  if (!t->keep_body) return n;
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.insert(t->body.end(), data, data + n);
  return n;
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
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

Result<HttpResponse> http_get(const HttpRequest& request) {
  ensure_curl();
  // Before the handle: curl keeps a pointer to it until the handle is cleaned up.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlHandle c;
  if (!c.h) return make_error("the HTTP client could not be started");
  Transfer t;
  t.curl = c.h;
  t.max_body = request.max_body;

  bool accept_given = false;
  for (const auto& [name, value] : request.headers) {
    if (same_name(name, "accept")) accept_given = true;
    c.headers = curl_slist_append(c.headers, (name + ": " + value).c_str());
  }
  if (!accept_given && !request.accept.empty()) {
    c.headers = curl_slist_append(c.headers, ("Accept: " + request.accept).c_str());
  }
  curl_easy_setopt(c.h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request made over https is never redirected to plain http.
  const bool secure = request.url.rfind("https://", 0) == 0;
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(c.h, CURLOPT_USERAGENT, "ZORVA-updater");
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT, request.total_timeout_s);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_s);
  curl_easy_setopt(c.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c.h);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return make_error(too_large_text(request));
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return make_error("the request to " + request.url + " failed: " + detail);
  }
  HttpResponse out;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &out.status);
  if (out.status >= 200 && out.status <= 299) out.body = std::move(t.body);
  return out;
}

}  // namespace zorva::shell
