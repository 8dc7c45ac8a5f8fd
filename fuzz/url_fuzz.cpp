// The URL parser over any text: whatever it accepts must read back as itself,
// so that the addresses the application compares and stores are stable; and
// so must it after its path, query or fragment is set to any text. The input
// is the URL, then optionally a NUL byte and the text for the edits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/url.hpp"

using zorva::platform::Url;

namespace {

void expect_same(const Url& a, const Url& b) {
  if (a.str() != b.str() || a.scheme() != b.scheme() || a.host() != b.host() ||
      a.port() != b.port() || a.path() != b.path() || a.query() != b.query() ||
      a.fragment() != b.fragment() || a.has_opaque_path() != b.has_opaque_path())
    std::abort();
}

void expect_reparses(const Url& url) {
  auto again = Url::parse(url.str());
  if (!again) std::abort();
  expect_same(url, *again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> edit;
  if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
    edit = input.substr(nul + 1);
    input = input.substr(0, nul);
  }
  auto url = Url::parse(input);
  if (!url) {
    if (url.error().empty()) std::abort();
    return 0;
  }
  expect_reparses(*url);
  if (!edit) return 0;

  Url with_path = *url;
  with_path.set_path(*edit);
  expect_reparses(with_path);
  Url with_query = *url;
  with_query.set_query(*edit);
  expect_reparses(with_query);
  with_query.set_query(std::nullopt);
  expect_reparses(with_query);
  Url with_fragment = *url;
  with_fragment.set_fragment(*edit);
  expect_reparses(with_fragment);
  with_fragment.set_fragment(std::nullopt);
  expect_reparses(with_fragment);
  return 0;
}
