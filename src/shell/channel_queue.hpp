// What a channel's senders and its two ways to the page share: the messages that
// wait, and the state of the stream the page reads text from. Private to the shell.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GInputStream GInputStream;

namespace zorva::shell {

struct ChannelQueue {
  std::string page_token;  // the page's token, which the page checks on every delivery
  struct Message {
    // Raw text when is_text (pieces joined only when it is handed over), else JSON.
    std::vector<std::shared_ptr<const std::string>> parts;
    std::size_t size = 0;
    bool is_text = true;
    bool trusted = true;  // every part is known to be valid UTF-8
  };
  std::mutex mutex;
  std::condition_variable drained;
  std::deque<Message> waiting;
  // Bytes waiting, on their way as a script call, or streamed in a segment the page
  // has not yet acknowledged by asking for the next one.
  std::size_t bytes = 0;
  int in_flight = 0;
  bool pump_posted = false;  // a pump is on its way to the main thread
  bool dead = false;

  // Text reaches the page through a stream on the application's own scheme, read in
  // segments: the page asks for segment n+1 once it has handled segment n, which is
  // how the native side learns what the page has taken.
  std::string stream_secret;      // empty until the stream was offered to the page
  std::uint64_t stream_slot = 0;  // where the scheme handler finds this queue
  std::uint64_t next_segment = 0; // the number the page's next request must carry
  std::size_t segment_given = 0;  // bytes of the open segment handed to WebKit
  std::size_t front_part = 0;     // how much of waiting.front() was streamed already
  std::size_t front_offset = 0;
  bool read_waiting = false;          // WebKit waits for the open segment's next bytes
  GInputStream* segment = nullptr;    // the open segment's stream; main thread only
};

}  // namespace zorva::shell
