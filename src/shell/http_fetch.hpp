// One HTTP(S) GET into memory with libcurl, for the updater: the body is bounded,
// redirects stay on http and https, and the status comes back with the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace zorva::shell {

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
};

struct HttpResponse {
  long status = 0;
  // Only kept for statuses from 200 to 299; other bodies are dropped unread.
  std::vector<std::uint8_t> body;
};

Result<HttpResponse> http_get(const HttpRequest& request);

}  // namespace zorva::shell
