#include "shell/channel_stream.hpp"

#include <gio/gio.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/utf8.hpp"
#include "shell/window.hpp"

namespace zorva::shell {

namespace {

// One segment's response body: hands WebKit the channel's waiting text as it asks,
// and ends when the segment is full, when a non-text message is next, or when the
// channel is gone.
struct ChannelStreamState {
  std::shared_ptr<ChannelQueue> queue;
  GTask* pending = nullptr;  // WebKit's read that waits for text
  void* buffer = nullptr;
  gsize count = 0;
  GCancellable* cancellable = nullptr;
  gulong cancel_handler = 0;
};

struct ZorvaChannelStream {
  GInputStream parent_instance;
  ChannelStreamState* state;
};
struct ZorvaChannelStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(ZorvaChannelStream, zorva_channel_stream, G_TYPE_INPUT_STREAM)

ChannelStreamState& state_of(gpointer stream) {
  return *reinterpret_cast<ZorvaChannelStream*>(stream)->state;
}

// Where the scheme handler finds a stream's queue, by the number in its address.
struct StreamSlot {
  std::weak_ptr<ChannelQueue> queue;
  std::shared_ptr<PageLink> link;
  std::uint64_t generation = 0;
  std::uint32_t id = 0;
};
std::map<std::uint64_t, StreamSlot>& slots() {
  static auto* s = new std::map<std::uint64_t, StreamSlot>();  // main thread only
  return *s;
}
std::uint64_t g_next_slot = 1;

std::string random_secret() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "ZORVA app: no source of random numbers for a channel's stream\n");
      std::abort();
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The segment WebKit is to be reading now: the oldest that has not ended.
ChannelQueue::Segment* open_segment(ChannelQueue& q) {
  for (auto& seg : q.segments) {
    if (seg.stream) return &seg;
  }
  return nullptr;
}

// Copies up to `count` bytes of waiting text into `out` for the open segment.
// Caller holds the lock. Returns how many; 0 with *end set ends the segment, 0
// without it means wait.
gsize take_text(ChannelQueue& q, ChannelQueue::Segment& seg, char* out, gsize count, bool* end) {
  *end = false;
  if (q.dead || seg.given >= kSegmentBytes) {
    *end = true;
    return 0;
  }
  gsize n = 0;
  while (n < count && !q.waiting.empty() && q.in_flight == 0) {
    auto& m = q.waiting.front();
    if (!m.is_text) {
      // A non-text message goes as a script call once the page has handled all the
      // text streamed before it: segments end until the page has acknowledged it.
      if (n == 0 && q.unacknowledged > 0) *end = true;
      break;
    }
    if (!m.trusted && q.front_part == 0 && q.front_offset == 0) {
      // Text from elsewhere is mended as a whole before the page decodes it.
      std::string joined;
      for (const auto& p : m.parts) joined += *p;
      auto mended = std::make_shared<const std::string>(platform::utf8_lossy(joined));
      q.bytes = q.bytes - m.size + mended->size();
      m.size = mended->size();
      m.parts.assign(1, std::move(mended));
      m.trusted = true;
    }
    const std::string& part = *m.parts[q.front_part];
    gsize take = std::min<gsize>({count - n, part.size() - q.front_offset, kSegmentBytes - seg.given - n});
    std::memcpy(out + n, part.data() + q.front_offset, take);
    n += take;
    q.front_offset += take;
    if (q.front_offset == part.size()) {
      q.front_offset = 0;
      if (++q.front_part == m.parts.size()) {
        q.front_part = 0;
        q.waiting.pop_front();
      }
    }
    if (seg.given + n >= kSegmentBytes) break;
  }
  seg.given += n;
  q.unacknowledged += n;
  q.read_waiting = n == 0 && !*end;
  return n;
}

// Ends WebKit's waiting read with `n` bytes (0: the end of the segment) or an error.
void complete(ChannelStreamState& st, gssize n, GError* error) {
  GTask* task = std::exchange(st.pending, nullptr);
  if (!task) return;
  if (st.cancel_handler != 0) {
    g_cancellable_disconnect(st.cancellable, std::exchange(st.cancel_handler, 0));
  }
  if (st.cancellable) g_clear_object(&st.cancellable);
  if (error) {
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, n);
  }
  g_object_unref(task);
}

// The segment of `stream` has ended: the next one, if the page asked already, opens.
// Caller holds the lock.
void end_segment(ChannelQueue& q, GInputStream* stream) {
  for (auto& seg : q.segments) {
    if (seg.stream == stream) {
      seg.stream = nullptr;
      g_object_unref(stream);
      break;
    }
  }
  q.read_waiting = false;
}

void fill(GInputStream* stream);

// Tries to answer the read that waits on the open segment. Main thread.
void fill_open_segment(const std::shared_ptr<ChannelQueue>& queue) {
  GInputStream* stream = nullptr;
  {
    std::lock_guard lock(queue->mutex);
    if (auto* seg = open_segment(*queue)) stream = G_INPUT_STREAM(g_object_ref(seg->stream));
  }
  if (!stream) return;
  fill(stream);
  g_object_unref(stream);
}

void fill(GInputStream* stream) {
  auto& st = state_of(stream);
  if (!st.pending) return;
  bool end = false;
  gsize n = 0;
  {
    std::lock_guard lock(st.queue->mutex);
    auto* seg = open_segment(*st.queue);
    if (!seg || seg->stream != stream) return;  // an earlier segment is still being read
    n = take_text(*st.queue, *seg, static_cast<char*>(st.buffer), st.count, &end);
    if (end) end_segment(*st.queue, stream);
  }
  if (n == 0 && !end) return;  // woken again when text comes
  auto queue = st.queue;
  complete(st, static_cast<gssize>(n), nullptr);
  if (end) fill_open_segment(queue);
}

void on_cancelled(GCancellable*, gpointer stream) {
  auto& st = state_of(stream);
  st.cancel_handler = 0;  // may not be disconnected from inside its own handler
  g_object_ref(stream);
  {
    std::lock_guard lock(st.queue->mutex);
    end_segment(*st.queue, G_INPUT_STREAM(stream));
  }
  complete(st, -1, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled"));
  g_object_unref(stream);
}

gssize stream_read(GInputStream*, void*, gsize, GCancellable*, GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "a channel's stream is read asynchronously");
  return -1;
}

void stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer data) {
  auto& st = state_of(stream);
  GTask* task = g_task_new(stream, cancellable, callback, data);
  if (st.pending) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PENDING, "a read is already waiting");
    g_object_unref(task);
    return;
  }
  st.pending = task;
  st.buffer = buffer;
  st.count = count;
  if (cancellable) {
    st.cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    // Runs at once when already cancelled, which answers the read.
    gulong id = g_cancellable_connect(cancellable, G_CALLBACK(on_cancelled), stream, nullptr);
    if (st.pending) st.cancel_handler = id;
  }
  fill(stream);
}

gssize stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void stream_finalize(GObject* object) {
  delete reinterpret_cast<ZorvaChannelStream*>(object)->state;
  G_OBJECT_CLASS(zorva_channel_stream_parent_class)->finalize(object);
}

void zorva_channel_stream_class_init(ZorvaChannelStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = stream_finalize;
  auto* in = G_INPUT_STREAM_CLASS(klass);
  in->read_fn = stream_read;
  in->read_async = stream_read_async;
  in->read_finish = stream_read_finish;
}

void zorva_channel_stream_init(ZorvaChannelStream* self) { self->state = new ChannelStreamState(); }

void refuse(WebKitURISchemeRequest* request) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

std::string_view query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string offer_channel_stream(const std::shared_ptr<ChannelQueue>& queue, std::shared_ptr<PageLink> link,
                                 std::uint64_t generation, std::uint32_t id) {
  // Slots of channels that are gone go first, so the table holds live channels only.
  std::erase_if(slots(), [](const auto& entry) {
    auto q = entry.second.queue.lock();
    if (!q) return true;
    std::lock_guard lock(q->mutex);
    return q->dead;
  });
  std::uint64_t slot = g_next_slot++;
  std::string secret = random_secret();
  {
    std::lock_guard lock(queue->mutex);
    queue->stream_secret = secret;
  }
  slots()[slot] = StreamSlot{queue, std::move(link), generation, id};
  return "zorva://localhost" + std::string(kChannelStreamPath) + "?c=" + std::to_string(slot) + "&s=" + secret;
}

void serve_channel_stream(WebKitURISchemeRequest* request, std::string_view query) {
  std::uint64_t slot = 0, segment = 0;
  if (!parse_number(query_value(query, "c"), slot) || !parse_number(query_value(query, "n"), segment)) {
    return refuse(request);
  }
  auto it = slots().find(slot);
  if (it == slots().end()) return refuse(request);
  StreamSlot entry = it->second;
  auto queue = entry.queue.lock();
  auto window = entry.link->window.lock();
  // Only the page that was given the secret, in its own web view, may read.
  if (!queue || !window || !window->webview || entry.link->generation.load() != entry.generation ||
      webkit_uri_scheme_request_get_web_view(request) != window->webview) {
    return refuse(request);
  }
  auto* stream = G_INPUT_STREAM(g_object_new(zorva_channel_stream_get_type(), nullptr));
  {
    std::lock_guard lock(queue->mutex);
    if (queue->dead || !same_secret(query_value(query, "s"), queue->stream_secret) ||
        segment != queue->next_segment) {
      g_object_unref(stream);
      return refuse(request);
    }
    // Asking for segment n says the page has handled every segment before n-1.
    while (!queue->segments.empty() && queue->segments.front().number + 1 < segment &&
           queue->segments.front().stream == nullptr) {
      queue->unacknowledged -= queue->segments.front().given;
      queue->bytes -= std::min(queue->bytes, queue->segments.front().given);
      queue->segments.pop_front();
    }
    if (queue->segments.size() > 1) {  // out of turn: one earlier segment has not ended
      g_object_unref(stream);
      return refuse(request);
    }
    ++queue->next_segment;
    queue->segments.push_back({segment, G_INPUT_STREAM(g_object_ref(stream)), 0});
    queue->drained.notify_all();
  }
  state_of(stream).queue = queue;
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  // Pages of the companion server read it across origins; the secret, not the
  // origin, is what guards it.
  const char* origin = soup_message_headers_get_one(webkit_uri_scheme_request_get_http_headers(request), "Origin");
  if (origin) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  // A non-text message may have waited for this acknowledgement.
  pump_channel(entry.link, entry.generation, entry.id, queue);
}

void feed_channel_stream(const std::shared_ptr<ChannelQueue>& queue) { fill_open_segment(queue); }

}  // namespace zorva::shell
