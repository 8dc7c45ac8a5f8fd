#include "terminal/terminal_look.hpp"

namespace zorva {

Result<void> TerminalLook::set(nlohmann::json look) {
  // Compact, keys sorted (nlohmann's default object), non-ASCII kept as UTF-8.
  std::string compact = look.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (compact.size() > kMaxLookBytes) return make_error("Demasiado.");
  std::lock_guard lock(mutex_);
  look_ = std::move(look);
  return {};
}

nlohmann::json TerminalLook::get() const {
  std::lock_guard lock(mutex_);
  return look_ ? *look_ : nlohmann::json(nullptr);
}

TerminalLook& terminal_look() {
  static TerminalLook look;
  return look;
}

}  // namespace zorva
