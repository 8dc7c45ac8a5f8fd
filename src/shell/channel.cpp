#include "shell/channel.hpp"

#include <webkit2/webkit2.h>

#include <charconv>

#include "shell/application.hpp"

namespace zorva::shell {

std::optional<std::uint32_t> parse_channel_reference(std::string_view text) {
  if (text.substr(0, kChannelPrefix.size()) != kChannelPrefix) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

bool Channel::page_alive() const {
  return link_->alive.load(std::memory_order_acquire) &&
         link_->generation.load(std::memory_order_acquire) == generation_;
}

Result<void> Channel::send(const nlohmann::json& message) const {
  return send_json(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<void> Channel::send_json(std::string message_json) const {
  if (!page_alive()) return make_error("the page of this channel is gone");
  std::string script = "window.__zorvaInternals&&window.__zorvaInternals.deliver(" +
                       std::to_string(id_) + "," + message_json + ")";
  link_->app->post([link = link_, gen = generation_, script = std::move(script)] {
    // Checked again here: the page may have been replaced after the send.
    if (link->generation.load() != gen) return;
    auto st = link->window.lock();
    if (!st || !st->webview) return;
    webkit_web_view_evaluate_javascript(st->webview, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  return {};
}

}  // namespace zorva::shell
