// Readers of a call's named arguments. Their error texts reach pages as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "shell/channel.hpp"
#include "shell/invoke.hpp"

namespace zorva::shell {

Result<std::string> read_text(const Invoke& call, std::string_view key);
Result<bool> read_bool(const Invoke& call, std::string_view key);
Result<double> read_number(const Invoke& call, std::string_view key);
Result<std::uint16_t> read_u16(const Invoke& call, std::string_view key);
Result<std::uint32_t> read_u32(const Invoke& call, std::string_view key);
Result<std::optional<std::string>> read_optional_text(const Invoke& call, std::string_view key);
Result<Json> read_any(const Invoke& call, std::string_view key);
Result<Channel> read_channel(const Invoke& call, std::string_view key);
// The calling window, for bodies that act on it.
Result<Window> read_calling_window(const Invoke& call);

}  // namespace zorva::shell
