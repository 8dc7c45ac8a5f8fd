// One HTTP(S) GET for the updater: the body is bounded and goes into an
// anonymous memory file as it arrives, redirects stay on http and https (and an
// https request never goes to plain http), and the status comes back with the body.
//
// libcurl and the TLS libraries it pulls in are opened at the first request, not
// linked: a check runs a minute after start, and the start should not pay for
// loading them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace zorva::shell {

// Bytes kept in an anonymous memory file: it grows by what arrives, never by
// doubling a buffer, and once sealed nobody (not even we) can change, grow or
// shrink it. The installer of a system package reads the very same file.
class MemoryFile {
 public:
  static Result<MemoryFile> create(const char* name);
  MemoryFile(MemoryFile&& other) noexcept;
  MemoryFile& operator=(MemoryFile&& other) noexcept;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile();

  Result<void> append(const void* data, std::size_t n);
  std::size_t size() const { return size_; }
  // Seals the file against every write and maps it read-only; bytes() is only
  // valid after this.
  Result<void> seal();
  bool sealed() const { return sealed_; }
  std::span<const std::uint8_t> bytes() const { return {map_, size_}; }
  int fd() const { return fd_.get(); }

 private:
  MemoryFile() = default;
  void unmap();
  platform::Fd fd_;
  std::size_t size_ = 0;
  bool sealed_ = false;
  const std::uint8_t* map_ = nullptr;
};

struct HttpRequest {
  std::string url;
  std::map<std::string, std::string> headers;  // an "Accept" here replaces `accept`
  std::string accept;
  std::size_t max_body = 0;  // a larger answer fails with a clear error
  long connect_timeout_s = 30;
  long total_timeout_s = 0;  // 0: no limit on the whole transfer
  long stall_timeout_s = 60;
  // What the body is called in the error past max_body ("the release JSON").
  std::string what = "the answer";
  // Certificates to trust instead of the system's; empty: the system's.
  std::string ca_file;
};

struct HttpResponse {
  long status = 0;
  // Only kept for statuses from 200 to 299 (sealed); other bodies are dropped
  // unread, and one longer than 64 KiB ends the request there.
  std::optional<MemoryFile> body;
  std::string_view text() const {
    if (!body) return {};
    auto b = body->bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
};

Result<HttpResponse> http_get(const HttpRequest& request);

// `text` as an error may quote it when it came from elsewhere (a host, a
// manifest): control characters dropped and cut to `max` bytes, never inside a
// UTF-8 sequence, with "…" where it was cut.
std::string quoted_for_error(std::string_view text, std::size_t max = 120);

}  // namespace zorva::shell
