#include "shell/channel.hpp"

#include <gio/gunixfdlist.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "page_extension/wire.hpp"
#include "platform/descriptors.hpp"
#include "platform/utf8.hpp"
#include "shell/application.hpp"
#include "shell/delivery_slots.hpp"
#include "shell/window.hpp"

namespace zorva::shell {

struct ChannelQueue {
  std::string page_token;  // the page's token, which the page checks on every delivery
  struct Message {
    // Raw text when is_text (pieces joined only when it is handed over), else JSON.
    std::deque<std::shared_ptr<const std::string>> parts;
    std::size_t offset = 0;  // bytes of the first part already handed over
    std::size_t size = 0;    // bytes still to hand over
    bool is_text = true;
    bool trusted = true;  // every part is known to be valid UTF-8
  };
  std::mutex mutex;
  std::condition_variable drained;
  std::deque<Message> waiting;
  std::size_t bytes = 0;
  int in_flight = 0;
  bool pump_posted = false;  // a pump is on its way to the main thread
  bool dead = false;

  // Main thread only: the memory shared with the page's process that texts travel
  // through (see DeliverySlots), made at the first delivery through the page
  // extension, and whether the page has answered a delivery through it (so it has
  // mapped the region and the descriptor need not come along any more).
  std::unique_ptr<DeliverySlots> slots;
  std::shared_ptr<PageLink> slots_link;
  bool slots_failed = false;
  bool slots_known = false;
  // Main thread only: in its page's line of channels waiting for a delivery of that
  // page to end.
  bool waiting_for_page = false;

  ~ChannelQueue();
};

// Deliveries on their way to the page at once: WebKit keeps calls to one page in
// order, and a second one lets the page work while the next is being prepared.
constexpr int kMaxInFlight = 4;
// While a delivery is on its way, a text is held back until this much has gathered
// (or that delivery is done): fewer, larger messages, each of which costs the main
// thread and the page a fixed amount besides its bytes, and fewer wake-ups.
constexpr std::size_t kGatherBytes = 64 * 1024;
// The most text one delivery carries; longer texts go in pieces. A page may keep a
// delivery on its way until it has taken the text in (an emulator parses it in
// slices of its own time), so this and kMaxInFlight bound what waits in the page:
// small enough that a page parses one piece within a few of its slices, even when
// a hidden page's timers run seldom, large enough that the fixed cost per delivery
// stays small.
constexpr std::size_t kMaxDeliveryBytes = 128 * 1024;
// Texts up to this size travel inside the message to the page's process (WebKit
// copies a message this small through its socket); longer ones through the
// channel's shared slots.
constexpr std::size_t kInlineBytes = 4000;

// Whether the next waiting message should be handed over now. Caller holds the lock.
bool ready_to_hand_over(const ChannelQueue& q) {
  if (q.waiting.empty() || q.in_flight >= kMaxInFlight) return false;
  const auto& next = q.waiting.front();
  return q.in_flight == 0 || !next.is_text || next.size >= kGatherBytes;
}

namespace {

bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where to end a piece of at most `room` bytes of `text` (longer than room): before
// the character that would be cut, so valid UTF-8 stays valid in both pieces; 0
// when that character starts the text. Text that is no UTF-8 there is cut anywhere.
std::size_t piece_end(std::string_view text, std::size_t room) {
  std::size_t cut = room;
  while (cut > 0 && room - cut < 3 && continuation_byte(text[cut])) --cut;
  return continuation_byte(text[cut]) ? room : cut;
}

// Takes the next delivery off the front of the queue: the whole message, or the
// first piece of a text longer than kMaxDeliveryBytes, whose rest stays first in
// line. A piece shares the parts it covers (its last part may go on past its size):
// nothing is copied under the lock. Caller holds the lock.
ChannelQueue::Message take_front(ChannelQueue& q) {
  auto& front = q.waiting.front();
  if (!front.is_text || front.size <= kMaxDeliveryBytes) {
    ChannelQueue::Message m = std::move(front);
    q.waiting.pop_front();
    return m;
  }
  ChannelQueue::Message m;
  m.offset = front.offset;
  m.trusted = front.trusted;
  while (m.size < kMaxDeliveryBytes && !front.parts.empty()) {
    std::string_view rest(*front.parts.front());
    rest.remove_prefix(front.offset);
    std::size_t room = kMaxDeliveryBytes - m.size;
    if (rest.size() <= room) {
      m.size += rest.size();
      m.parts.push_back(std::move(front.parts.front()));
      front.parts.pop_front();
      front.offset = 0;
      continue;
    }
    std::size_t cut = piece_end(rest, room);
    if (cut == 0) break;  // the next character does not fit; it starts the next piece
    m.size += cut;
    m.parts.push_back(front.parts.front());  // its rest stays in line
    front.offset += cut;
    break;
  }
  front.size -= m.size;
  return m;
}

// The message's bytes, part by part: from `offset` in the first part, `size` in all.
std::vector<std::string_view> pieces_of(const ChannelQueue::Message& m) {
  std::vector<std::string_view> pieces;
  pieces.reserve(m.parts.size());
  std::size_t skip = m.offset;
  std::size_t left = m.size;
  for (const auto& p : m.parts) {
    if (left == 0) break;
    std::string_view v(*p);
    v.remove_prefix(std::min(skip, v.size()));
    skip = 0;
    v = v.substr(0, std::min(left, v.size()));
    left -= v.size();
    pieces.push_back(v);
  }
  return pieces;
}

// The message as one text: its only part when that is all of it, else joined.
std::shared_ptr<const std::string> joined(const ChannelQueue::Message& m,
                                          const std::vector<std::string_view>& pieces) {
  if (m.parts.size() == 1 && m.offset == 0 && m.parts.front()->size() == m.size) {
    return m.parts.front();
  }
  auto text = std::make_shared<std::string>();
  text->reserve(m.size);
  for (auto piece : pieces) text->append(piece);
  return text;
}

// Ends the queue for its senders; true when it was still open.
bool mark_dead(ChannelQueue& q) {
  std::deque<ChannelQueue::Message> dropped;  // let go after the lock
  std::lock_guard lock(q.mutex);
  bool was_open = !q.dead;
  q.dead = true;
  dropped.swap(q.waiting);
  q.bytes = 0;
  q.in_flight = 0;
  q.drained.notify_all();
  return was_open;
}

// Main thread: the channel's shared memory goes on our side at once, whatever the
// page still holds; its process is asked to let its mapping go too, after the
// deliveries already on their way (unless that process is gone).
void release_slots(ChannelQueue& q, bool tell_process) {
  if (!q.slots) return;
  if (q.slots_link) q.slots_link->regions.fetch_sub(1);
  if (tell_process && q.slots_link && q.slots_link->alive.load(std::memory_order_acquire)) {
    if (auto st = q.slots_link->window.lock(); st && st->webview) {
      webkit_web_view_send_message_to_page(
          st->webview,
          webkit_user_message_new(wire::kDropRegion, wire::drop_region_params(q.slots->id())),
          nullptr, nullptr, nullptr);
    }
  }
  q.slots.reset();
  q.slots_link.reset();
}

// Main thread: tells the page that made the channel that it takes nothing more. The
// notice goes after every delivery already handed over, so the page has seen all of
// those when its handler runs.
void tell_page_closed(const std::shared_ptr<PageLink>& link, std::uint64_t generation,
                      std::uint32_t id, const std::string& token) {
  if (!link->alive.load(std::memory_order_acquire) || link->generation.load() != generation) {
    return;
  }
  auto st = link->window.lock();
  if (!st || !st->webview) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "t", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&args, "{sv}", "i", g_variant_new_uint32(id));
  static constexpr const char* kClosed =
      "const n = window.__zorvaInternals; if (n && n.closed) n.closed(t, i);";
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(st->webview, kClosed, -1, arguments, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

// Main thread: ends the channel; with `tell`, its page learns of it so it can attach
// again (a channel the native side gave up on), else it goes silently (one the page
// itself replaced, or whose page is gone).
void end_channel(const std::shared_ptr<PageLink>& link, std::uint64_t generation, std::uint32_t id,
                 ChannelQueue& q, bool tell) {
  bool was_open = mark_dead(q);
  release_slots(q, true);
  if (tell && was_open) tell_page_closed(link, generation, id, q.page_token);
}

// One delivery on its way; it counts against its page's deliveries until it ends.
// Made and ended on the main thread.
struct Delivery {
  Delivery(std::shared_ptr<PageLink> l, std::uint64_t g, std::uint32_t i,
           std::shared_ptr<ChannelQueue> q, std::size_t s)
      : link(std::move(l)), generation(g), id(i), queue(std::move(q)), size(s) {
    ++link->deliveries;
  }
  ~Delivery() {
    if (link->deliveries_generation == generation && link->deliveries > 0) --link->deliveries;
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  std::shared_ptr<PageLink> link;
  std::uint64_t generation;
  std::uint32_t id;
  std::shared_ptr<ChannelQueue> queue;
  std::size_t size;
  std::optional<std::size_t> slot = std::nullopt;  // the shared slot its text is in
};

void pump(std::shared_ptr<PageLink> link, std::uint64_t generation, std::uint32_t id,
          std::shared_ptr<ChannelQueue> queue);

// Main thread: the page has room for more deliveries; its channels that waited for
// it hand theirs over, first come first served, while the room lasts.
void serve_waiting_channels(const std::shared_ptr<PageLink>& link) {
  while (link->deliveries < kMaxPageDeliveries && !link->waiting_channels.empty()) {
    auto next = link->waiting_channels.front();
    link->waiting_channels.pop_front();
    auto queue = next.queue.lock();
    if (!queue) continue;
    queue->waiting_for_page = false;
    try {
      pump(link, link->deliveries_generation, next.id, queue);
    } catch (...) {
      end_channel(link, link->deliveries_generation, next.id, *queue, true);
    }
  }
}

// Main thread: the delivery ended; the channels that waited for the page go first,
// then this one hands over what it has next.
void delivery_done(std::unique_ptr<Delivery> d) {
  {
    std::lock_guard lock(d->queue->mutex);
    if (d->queue->in_flight > 0) --d->queue->in_flight;
    d->queue->bytes -= std::min(d->queue->bytes, d->size);
    d->queue->drained.notify_all();
  }
  auto link = d->link;
  auto generation = d->generation;
  auto id = d->id;
  auto queue = d->queue;
  d.reset();
  serve_waiting_channels(link);
  // A GIO callback: nothing may leave it. A channel that cannot be served (the
  // join or the copy ran out of memory) is let go like one whose page is gone.
  try {
    pump(link, generation, id, queue);
  } catch (...) {
    end_channel(link, generation, id, *queue, true);
  }
}

// Main thread: a delivery that ended its channel; the page's room goes to the
// channels that wait.
void delivery_ended_channel(std::unique_ptr<Delivery> d) {
  auto link = d->link;
  auto generation = d->generation;
  auto id = d->id;
  auto queue = d->queue;
  d.reset();
  end_channel(link, generation, id, *queue, true);
  serve_waiting_channels(link);
}

void on_script_delivered(GObject* view, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  GError* err = nullptr;
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
  if (v) g_object_unref(v);
  if (err) g_error_free(err);
  delivery_done(std::move(d));
}

// The page extension replies once the page has taken the text in; an error (the
// web process went away, a page without the extension) ends the delivery as well.
void on_message_delivered(GObject* view, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  GError* err = nullptr;
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), res, &err);
  bool taken = reply && g_strcmp0(webkit_user_message_get_name(reply), wire::kDelivered) == 0;
  bool refused = reply && !taken;
  // Nobody in the page's process took the message: the extension did not load there.
  bool unhandled =
      err && g_error_matches(err, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
  if (reply) g_object_unref(reply);
  if (err) g_error_free(err);
  // The slots may be gone already: the channel ended while this was on its way.
  if (d->slot && d->queue->slots) {
    d->queue->slots->give_back(*d->slot);
    if (taken && !d->queue->slots_known) {
      d->queue->slots_known = true;
      d->queue->slots->forget_fd();  // mapped over there; the descriptor is not needed
    }
  }
  if (unhandled) {
    // The text never reached the page: the channel ends rather than go on with a gap
    // (its page learns of it, attaches again and gets the replay), and later
    // deliveries to this web view's process go as script calls. Other web views'
    // processes loaded the extension and keep it.
    page_extension_unanswered(*d->link);
    delivery_ended_channel(std::move(d));
    return;
  }
  if (refused) {
    // The page's process could not read the text (it never got the region, or it
    // holds too many deliveries of the page): what follows would have a gap, so the
    // channel ends here and its page attaches again.
    delivery_ended_channel(std::move(d));
    return;
  }
  delivery_done(std::move(d));
}

// Sends the delivery's text through the channel's shared slots when it fits one
// that is free; false when it has to travel in the message itself.
bool send_through_slots(WindowState& st, Delivery* d, const std::vector<std::string_view>& pieces,
                        std::size_t size, bool is_json) {
  ChannelQueue& q = *d->queue;
  // A short text costs WebKit no region of its own: it goes in the message, and a
  // channel that only ever carries short texts (a quiet terminal, answers) holds no
  // shared memory at all.
  if (size <= kInlineBytes) return false;
  if (!q.slots && !q.slots_failed) {
    // A page holds a bounded number of regions, and never the descriptors the
    // toolkit and WebKit need: without one, the text goes in the message.
    if (d->link->regions.load() >= kMaxPageRegions || !platform::descriptors_to_spare(1)) {
      return false;
    }
    auto made = DeliverySlots::create(static_cast<std::size_t>(kMaxInFlight), kMaxDeliveryBytes);
    if (!made) {
      q.slots_failed = true;
      return false;
    }
    q.slots = std::move(made).value();
    q.slots_link = d->link;
    d->link->regions.fetch_add(1);
  }
  if (!q.slots || size > q.slots->slot_size()) return false;
  auto slot = q.slots->take();
  if (!slot) return false;
  GUnixFDList* fds = nullptr;
  if (!q.slots_known) {
    auto fd = q.slots->reader_fd();
    if (!fd) {
      q.slots->give_back(*slot);
      return false;
    }
    int raw = fd->release();
    fds = g_unix_fd_list_new_from_array(&raw, 1);  // takes the descriptor
  }
  std::size_t at = 0;
  for (auto piece : pieces) {
    q.slots->write(*slot, at, piece);
    at += piece.size();
  }
  d->slot = slot;
  wire::DeliverShared shared;
  shared.token = q.page_token.c_str();
  shared.channel = d->id;
  shared.region = q.slots->id();
  shared.offset = *slot * q.slots->slot_size();
  shared.length = size;
  shared.json = is_json;
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      wire::kDeliverShared, wire::deliver_shared_params(shared), fds);
  if (fds) g_object_unref(fds);
  webkit_web_view_send_message_to_page(st.webview, message, nullptr, on_message_delivered, d);
  return true;
}

// The text as a GVariant string that keeps the shared text alive instead of
// copying it; the caller has made sure it is valid UTF-8 without a NUL.
GVariant* shared_string(std::shared_ptr<const std::string> text) {
  const std::string& s = *text;
  auto* keep = new std::shared_ptr<const std::string>(std::move(text));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, s.c_str(), s.size() + 1, TRUE,
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
}

// Main thread: hands the page the next waiting messages, while fewer than
// kMaxInFlight are on their way. The message travels as an argument, not inside
// script text, so nothing has to be escaped or parsed as source.
void pump(std::shared_ptr<PageLink> link, std::uint64_t generation, std::uint32_t id,
          std::shared_ptr<ChannelQueue> queue) {
  auto st = link->window.lock();
  if (link->generation.load() != generation || !st || !st->webview) {
    mark_dead(*queue);
    release_slots(*queue, false);
    return;
  }
  if (link->deliveries_generation != generation) {
    // A new page: what the old one had on its way no longer counts against it.
    link->deliveries_generation = generation;
    link->deliveries = 0;
    link->waiting_channels.clear();
  }
  for (;;) {
    ChannelQueue::Message m;
    {
      std::lock_guard lock(queue->mutex);
      queue->pump_posted = false;
      if (!ready_to_hand_over(*queue)) return;
      if (link->deliveries >= kMaxPageDeliveries) {
        // The page has as many on their way as it holds: this channel waits its
        // turn, and goes on as soon as one of them ends.
        if (!queue->waiting_for_page) {
          queue->waiting_for_page = true;
          link->waiting_channels.push_back({id, queue});
        }
        return;
      }
      m = take_front(*queue);
      ++queue->in_flight;
    }
    std::size_t size = m.size;
    auto pieces = pieces_of(m);
    // A GVariant string ends at its first NUL: text that holds one travels as JSON.
    bool has_nul = m.is_text && std::any_of(pieces.begin(), pieces.end(), [](std::string_view v) {
                     return std::memchr(v.data(), '\0', v.size()) != nullptr;
                   });
    // Checked terminal text goes from its parts straight into a shared slot; the
    // rest is made one text first, and mended where it has to be.
    std::shared_ptr<const std::string> text;
    if (!m.is_text || !m.trusted || has_nul) {
      text = joined(m, pieces);
      // GVariant strings must be UTF-8; terminal text always is and was checked when
      // it was decoded, anything else is checked here and mended.
      if (!m.trusted && !platform::is_valid_utf8(*text)) {
        text = std::make_shared<const std::string>(platform::utf8_lossy(*text));
      }
      if (has_nul) {
        text = std::make_shared<const std::string>(nlohmann::json(*text).dump());
        m.is_text = false;
      }
      pieces.assign(1, std::string_view(*text));
    }
    auto* d = new Delivery(link, generation, id, queue, size);
    if (link->app->page_extension() && !link->extension_unanswered) {
      // The web process makes the page's string of the bytes: the main thread only
      // hands them over.
      if (send_through_slots(*st, d, pieces, text ? text->size() : size, !m.is_text)) continue;
      if (!text) text = joined(m, pieces);
      WebKitUserMessage* message = webkit_user_message_new(
          wire::kDeliver, wire::deliver_params(queue->page_token.c_str(), id,
                                               shared_string(std::move(text)), !m.is_text));
      webkit_web_view_send_message_to_page(st->webview, message, nullptr, on_message_delivered, d);
      continue;
    }
    if (!text) text = joined(m, pieces);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "t", g_variant_new_string(queue->page_token.c_str()));
    g_variant_builder_add(&args, "{sv}", "i", g_variant_new_uint32(id));
    // The text is handed over as it is, trusted (checked above), and kept alive by
    // the variant for as long as WebKit needs it: no copy on the main thread.
    g_variant_builder_add(&args, "{sv}", "m", shared_string(std::move(text)));
    // A JSON message travels as its text and is parsed by the bridge after the page
    // token check, with the parser it captured: a delivery that lands in the next
    // page is never read by that page's own code.
    // The body runs as an async function: a delivery stays on its way until the
    // promise the page's bridge hands back for it (when its handler asked to be
    // waited for) settles; that promise always fulfils, with nothing. A delivery
    // whose handler returned nothing ends as soon as the call returns. WebKit
    // follows a result that is still pending through the page's own then: a page
    // that breaks it stalls only its own channels, which are then dropped like
    // those of a hung page.
    static constexpr const char* kText =
        "const p = window.__zorvaInternals && window.__zorvaInternals.deliver(t, i, m);"
        " if (p) await p;";
    static constexpr const char* kJson =
        "const p = window.__zorvaInternals && window.__zorvaInternals.deliver(t, i, m, true);"
        " if (p) await p;";
    // Held here and let go after the call, whether or not the call sinks it.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(st->webview, m.is_text ? kText : kJson, -1,
                                                   arguments, nullptr, nullptr, nullptr,
                                                   on_script_delivered, d);
    g_variant_unref(arguments);
  }
}

}  // namespace

ChannelQueue::~ChannelQueue() {
  if (slots && slots_link) slots_link->regions.fetch_sub(1);
  if (!slots || !slots_link || !slots_link->alive.load(std::memory_order_acquire)) return;
  // The page's process lets its mapping go too (with the page, at the latest).
  slots_link->app->post([link = slots_link, region = slots->id()] {
    auto st = link->window.lock();
    if (!st || !st->webview) return;
    webkit_web_view_send_message_to_page(
        st->webview, webkit_user_message_new(wire::kDropRegion, wire::drop_region_params(region)),
        nullptr, nullptr, nullptr);
  });
}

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

Channel::Channel(std::shared_ptr<PageLink> link, std::uint64_t generation, std::uint32_t id,
                 std::string page_token)
    : link_(std::move(link)),
      generation_(generation),
      id_(id),
      queue_(std::make_shared<ChannelQueue>()) {
  queue_->page_token = platform::utf8_lossy(page_token);
  std::lock_guard lock(link_->channels_mutex);
  std::erase_if(link_->channels, [](const std::weak_ptr<ChannelQueue>& q) { return q.expired(); });
  link_->channels.push_back(queue_);
}

void page_extension_unanswered(PageLink& link) {
  if (link.extension_unanswered) return;
  link.extension_unanswered = true;
  link.app->page_extension_unanswered();
}

void end_page_channels(PageLink& link) {
  link.waiting_channels.clear();
  std::vector<std::weak_ptr<ChannelQueue>> channels;
  {
    std::lock_guard lock(link.channels_mutex);
    channels.swap(link.channels);
  }
  for (const auto& weak : channels) {
    if (auto q = weak.lock()) {
      mark_dead(*q);
      // Its page is gone: nothing in that page's process needs to be told.
      release_slots(*q, false);
    }
  }
}

bool Channel::page_alive() const {
  return link_->alive.load(std::memory_order_acquire) &&
         link_->generation.load(std::memory_order_acquire) == generation_;
}

void Channel::close() const {
  mark_dead(*queue_);
  link_->app->on_main([q = queue_] { release_slots(*q, true); });
}

void Channel::drop() const {
  bool was_open = mark_dead(*queue_);
  link_->app->on_main([link = link_, gen = generation_, id = id_, q = queue_, was_open] {
    release_slots(*q, true);
    if (was_open) tell_page_closed(link, gen, id, q->page_token);
  });
}

Result<void> Channel::send(const nlohmann::json& message) const {
  if (message.is_string()) return send_text(message.get<std::string>());
  return enqueue(std::make_shared<const std::string>(
                     message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                 false, true);
}

Result<void> Channel::send_text(std::string text) const {
  return enqueue(std::make_shared<const std::string>(std::move(text)), true, false);
}

Result<void> Channel::send_shared_text(std::shared_ptr<const std::string> utf8) const {
  return enqueue(std::move(utf8), true, true);
}

Result<void> Channel::enqueue(std::shared_ptr<const std::string> payload, bool is_text,
                              bool trusted) const {
  if (!page_alive()) return make_error("the page of this channel is gone");
  bool start;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->dead) return make_error("the page of this channel is gone");
    std::size_t size = payload->size();
    queue_->bytes += size;
    if (is_text && !queue_->waiting.empty() && queue_->waiting.back().is_text) {
      // Joined to the text that waits, which a pump already due will take along.
      auto& last = queue_->waiting.back();
      last.parts.push_back(std::move(payload));
      last.size += size;
      last.trusted = last.trusted && trusted;
    } else {
      ChannelQueue::Message m;
      m.parts.push_back(std::move(payload));
      m.size = size;
      m.is_text = is_text;
      m.trusted = trusted;
      queue_->waiting.push_back(std::move(m));
    }
    // One pump at a time on its way; a delivery that ends pumps again itself.
    start = !queue_->pump_posted && ready_to_hand_over(*queue_);
    if (start) queue_->pump_posted = true;
  }
  if (start) {
    link_->app->post(
        [link = link_, gen = generation_, id = id_, q = queue_] { pump(link, gen, id, q); });
  }
  return {};
}

std::size_t Channel::backlog() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->bytes;
}

void Channel::wait_backlog_below(std::size_t bytes) const {
  std::unique_lock lock(queue_->mutex);
  while (queue_->bytes >= bytes && !queue_->dead && page_alive()) {
    // Woken by each delivery; the time-out notices a page that went away.
    queue_->drained.wait_for(lock, std::chrono::milliseconds(100));
  }
}

bool Channel::wait_backlog_below(std::size_t bytes,
                                 std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(queue_->mutex);
  while (queue_->bytes >= bytes && !queue_->dead && page_alive()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    queue_->drained.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                       deadline - now, std::chrono::milliseconds(100)));
  }
  return true;
}

}  // namespace zorva::shell
