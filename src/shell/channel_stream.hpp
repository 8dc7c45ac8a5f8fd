// The stream a page reads its channels' text from: zorva://localhost/__channel, one
// request per segment, each carrying the channel's secret and the segment's number.
// A request from another web view, an older page, with a wrong secret or a number
// out of turn is refused. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shell/channel.hpp"
#include "shell/channel_queue.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace zorva::shell {

inline constexpr std::string_view kChannelStreamPath = "/__channel";
// What one segment carries at most: the page acknowledges in steps of this much, so
// it stays well under the backlog at which a session's reader waits.
inline constexpr std::size_t kSegmentBytes = 256 * 1024;

// Makes the queue's secret and registers it; the address (without the segment
// number) the page is to read from.
std::string offer_channel_stream(const std::shared_ptr<ChannelQueue>& queue,
                                 std::shared_ptr<PageLink> link, std::uint64_t generation,
                                 std::uint32_t id);

// Answers a request for a segment (the query of its address).
void serve_channel_stream(WebKitURISchemeRequest* request, std::string_view query);

// Hands the open segment what waits, when WebKit waits for it.
void feed_channel_stream(const std::shared_ptr<ChannelQueue>& queue);

// Main thread: hands the page, by script call, the messages that travel that way.
void pump_channel(std::shared_ptr<PageLink> link, std::uint64_t generation, std::uint32_t id,
                  std::shared_ptr<ChannelQueue> queue);

}  // namespace zorva::shell
