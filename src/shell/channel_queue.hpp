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
  // segments. The page asks for segment n+1 as soon as segment n starts to come, so
  // one is always ready, and it starts reading n only when it has handled n-1: a
  // request for n+1 therefore acknowledges everything up to n-1.
  struct Segment {
    std::uint64_t number = 0;
    GInputStream* stream = nullptr;  // null once the segment has ended; main thread only
    std::size_t given = 0;           // bytes handed to WebKit in it
  };
  std::string stream_secret;        // empty until the stream was offered to the page
  std::uint64_t next_segment = 0;   // the number the page's next request must carry
  std::deque<Segment> segments;     // not yet acknowledged, in order
  std::size_t unacknowledged = 0;   // bytes given in them
  std::size_t front_part = 0;       // how much of waiting.front() was streamed already
  std::size_t front_offset = 0;
  bool read_waiting = false;        // WebKit waits for the open segment's next bytes
};

}  // namespace zorva::shell
