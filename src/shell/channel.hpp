// Page channels: a page makes a channel with a message handler and passes its
// reference text to a command; the native side then sends it messages, from any
// thread. Sending fails at once when the channel's page is gone: its web view was
// destroyed or another page load replaced the page the channel was made in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace zorva::shell {

class Application;
struct WindowState;

inline constexpr std::string_view kChannelPrefix = "__ZORVA_CHANNEL__:";

// What senders on other threads may know of a web view's page.
struct PageLink {
  Application* app = nullptr;
  std::atomic<bool> alive{true};
  std::atomic<std::uint64_t> generation{0};  // bumped when a load replaces the page
  std::weak_ptr<WindowState> window;         // main thread only
};

class Channel {
 public:
  Channel(std::shared_ptr<PageLink> link, std::uint64_t generation, std::uint32_t id)
      : link_(std::move(link)), generation_(generation), id_(id) {}

  // Queues the message for the page; fails when the page is gone.
  Result<void> send(const nlohmann::json& message) const;
  // The same, with the message already written as JSON.
  Result<void> send_json(std::string message_json) const;
  bool page_alive() const;

  std::uint32_t id() const { return id_; }

 private:
  std::shared_ptr<PageLink> link_;
  std::uint64_t generation_;
  std::uint32_t id_;
};

// The channel number in a reference text, or nothing when it is not one.
std::optional<std::uint32_t> parse_channel_reference(std::string_view text);

}  // namespace zorva::shell
