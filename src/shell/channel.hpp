// Page channels: a page makes a channel with a message handler and passes its
// reference text to a command; the native side then sends it messages, from any
// thread. Sending fails at once when the channel's page is gone: its web view was
// destroyed or another page load replaced the page the channel was made in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace zorva::shell {

class Application;
struct WindowState;

inline constexpr std::string_view kChannelPrefix = "__ZORVA_CHANNEL__:";

struct ChannelQueue;

// What senders on other threads may know of a web view's page.
struct PageLink {
  Application* app = nullptr;
  std::atomic<bool> alive{true};
  std::atomic<std::uint64_t> generation{0};  // bumped when a load replaces the page
  std::weak_ptr<WindowState> window;         // main thread only
  // The channels its pages made, so that they end, and let go of what they hold,
  // as soon as their page is gone rather than at their next send.
  std::mutex channels_mutex;
  std::vector<std::weak_ptr<ChannelQueue>> channels;
  // Main thread only: the web view's process did not take a message meant for the
  // page extension (it could not load it), so its deliveries go as script calls
  // until a new process serves the web view.
  bool extension_unanswered = false;
  // Channels of its pages that hold shared memory with the page's process now; each
  // holds a descriptor too until the page has answered a delivery through it.
  std::atomic<int> regions{0};
  // Main thread only: deliveries to the page of `deliveries_generation` on their way
  // now, across all its channels, and its channels that wait for one of them to end
  // before they hand over more (in the order they began to wait).
  int deliveries = 0;
  std::uint64_t deliveries_generation = 0;
  struct WaitingChannel {
    std::uint32_t id;
    std::weak_ptr<ChannelQueue> queue;
  };
  std::deque<WaitingChannel> waiting_channels;
};

// The most deliveries on their way to one page at once, across its channels. The
// page's process holds each until the page has taken its text in, and refuses a
// page more than this many (kMaxPendingPerPage in the page module): so a page that
// keeps up is never refused, however many channels it follows, while one that does
// not is held to this many. Each channel has at most 4 on its way; 64 let 16
// channels run at full pace at once, and more than 16 share them in turn.
inline constexpr int kMaxPageDeliveries = 64;

// The most channels of one web view that hold shared memory at once (4 slots of
// 128 KiB each): the busiest page has a few terminals on show. Past it deliveries
// travel inside their messages, slower but holding nothing once taken.
inline constexpr int kMaxPageRegions = 16;

// Main thread: ends every channel of the web view's pages (a load replaced the page,
// the web view went or its process died) and lets go of their shared memory at once.
void end_page_channels(PageLink& link);

// Main thread: the web view's process did not take a message meant for the page
// extension (it could not load it). Its deliveries go as script calls from then
// on, until a new process serves the web view; other web views keep the extension.
void page_extension_unanswered(PageLink& link);

// Messages wait for the page in order; a few are on their way at a time. Text
// messages that pile up meanwhile are joined into the newest waiting one, so a fast
// producer and a slow page cost memory in proportion to what waits, never a message
// per piece; backlog() tells a producer how much waits, and wait_backlog_below()
// lets it slow down (outside its locks).
class Channel {
 public:
  // page_token: the token of the page that made the channel; deliveries carry it
  // and the page drops any that is not its own.
  Channel(std::shared_ptr<PageLink> link, std::uint64_t generation, std::uint32_t id,
          std::string page_token);

  // Queues the message for the page; fails at once when the page is gone.
  Result<void> send(const nlohmann::json& message) const;
  // A text message; joined to a text that still waits, keeping bytes and order.
  Result<void> send_text(std::string text) const;
  // A text already known to be valid UTF-8, shared with whoever else sends it:
  // nothing is copied or checked again on its way to the page.
  Result<void> send_shared_text(std::shared_ptr<const std::string> utf8) const;
  bool page_alive() const;
  // Ends the channel for its senders: what still waits for the page is let go at
  // once, and every later send fails as if the page were gone. Deliveries already
  // handed to WebKit still land; they were handed over before anything the caller
  // does next on the main thread (such as answering the page), so the page sees
  // nothing of this channel after that. Its shared memory goes at once on our side.
  void close() const;
  // The same, and the page is told (after whatever was already handed to it) that
  // this channel takes nothing more: its `onclose` runs, so it can attach again.
  void drop() const;

  // Bytes waiting for the page.
  std::size_t backlog() const;
  // Waits until fewer than `bytes` wait or the page is gone. Never call it while
  // holding a lock the main thread may take.
  void wait_backlog_below(std::size_t bytes) const;
  // The same for at most `limit`: false when as much still waits then.
  bool wait_backlog_below(std::size_t bytes, std::chrono::steady_clock::time_point deadline) const;

  // Whether both are the same channel of the same page (copies share their queue).
  bool same_as(const Channel& other) const { return queue_ == other.queue_; }

  std::uint32_t id() const { return id_; }

 private:
  Result<void> enqueue(std::shared_ptr<const std::string> payload, bool is_text,
                       bool trusted) const;
  std::shared_ptr<PageLink> link_;
  std::uint64_t generation_;
  std::uint32_t id_;
  std::shared_ptr<ChannelQueue> queue_;
};

// The channel number in a reference text, or nothing when it is not one.
std::optional<std::uint32_t> parse_channel_reference(std::string_view text);

}  // namespace zorva::shell
