// TerminalLook: the colours and font that project pages last reported, kept as an
// opaque JSON value for terminal windows, which have no project page around them.
#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/result.hpp"

namespace zorva {

inline constexpr std::size_t kMaxLookBytes = 4096;

// What of a look is kept: in an object, `scheme` when it is "dark" or "light",
// `font` when it is a font-family list, `line`, `hover` and `muted` when they are
// CSS colours, and `theme` with those of its colour members that are CSS colours;
// every other member goes. A value that is not an object is kept as it is: the
// terminal page takes only an object's members, so it can restyle nothing. So no
// stored look can restyle a window with anything that loads a resource or escapes
// its property.
nlohmann::json clean_look(const nlohmann::json& look);

class TerminalLook {
 public:
  // Stores the look, cleaned (clean_look), unless its compact JSON is longer
  // than 4096 bytes ("Demasiado."); the stored look is then unchanged.
  Result<void> set(nlohmann::json look);
  // The stored look; null when none was stored.
  nlohmann::json get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<nlohmann::json> look_;
};

// The process-wide look; each of its methods takes its lock for the one operation.
TerminalLook& terminal_look();

}  // namespace zorva
