// The login-shell probe's output parsing over any bytes: the search path it
// gives is text, holds no marker, and sits between two markers of the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/login_shell_probe.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto path = zorva::parse_probe_output(output);
  const std::string text = zorva::platform::utf8_lossy(output);
  const std::string marker(zorva::kProbeMarker);
  if (!path) {
    // Nothing only when there are no two markers with text between them.
    const auto first = text.find(marker);
    if (first != std::string::npos) {
      const auto second = text.find(marker, first + marker.size());
      if (second != std::string::npos && second > first + marker.size()) std::abort();
    }
    return 0;
  }
  if (path->empty() || !zorva::platform::is_valid_utf8(*path)) std::abort();
  if (path->find(marker) != std::string::npos) std::abort();
  if (text.find(marker + *path + marker) != text.find(marker)) std::abort();
  return 0;
}
