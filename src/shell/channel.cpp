#include "shell/channel.hpp"

#include <webkit2/webkit2.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/utf8.hpp"
#include "shell/application.hpp"
#include "shell/channel_queue.hpp"
#include "shell/channel_stream.hpp"
#include "shell/window.hpp"

namespace zorva::shell {

// Script calls on their way to the page at once: WebKit keeps calls to one page in
// order, and a second one lets the page work while the next is being prepared.
constexpr int kMaxInFlight = 4;

// Whether the main thread has something to do for the queue. Caller holds the lock.
bool needs_pump(const ChannelQueue& q) {
  if (q.read_waiting) return true;
  if (q.waiting.empty() || q.in_flight >= kMaxInFlight) return false;
  // Text goes by the stream, which is offered once; anything else by a script call,
  // after the page has acknowledged the text streamed before it.
  if (q.waiting.front().is_text) return q.stream_secret.empty();
  return q.unacknowledged == 0;
}

namespace {

struct Delivery {
  std::shared_ptr<PageLink> link;
  std::uint64_t generation;
  std::uint32_t id;
  std::shared_ptr<ChannelQueue> queue;
  std::size_t size;
};

void mark_dead(ChannelQueue& q) {
  std::lock_guard lock(q.mutex);
  q.dead = true;
  q.waiting.clear();
  q.bytes = 0;
  q.in_flight = 0;
  q.drained.notify_all();
}

void on_delivered(GObject* view, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
  if (v) g_object_unref(v);
  if (err) g_error_free(err);
  {
    std::lock_guard lock(d->queue->mutex);
    if (d->queue->in_flight > 0) --d->queue->in_flight;
    d->queue->bytes -= std::min(d->queue->bytes, d->size);
    d->queue->drained.notify_all();
  }
  pump_channel(d->link, d->generation, d->id, d->queue);
}

// Calls a function of the page bridge with the page's token, the channel and one
// more argument `m`; the arguments travel as values, not inside script text, so
// nothing has to be escaped or parsed as source.
void call_page(WebKitWebView* view, const char* body, const std::string& page_token, std::uint32_t id,
               const std::string& m, std::unique_ptr<Delivery> d) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "t", g_variant_new_string(page_token.c_str()));
  g_variant_builder_add(&args, "{sv}", "i", g_variant_new_uint32(id));
  g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(m.c_str()));
  // Held here and let go after the call, whether or not the call sinks it.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr, nullptr,
                                                 on_delivered, d.release());
  g_variant_unref(arguments);
}

}  // namespace

// Main thread: offers the page the stream its text is to come by, and hands it,
// by script call, the other messages, while fewer than kMaxInFlight are on their
// way; then lets the open segment take the text that waits.
void pump_channel(std::shared_ptr<PageLink> link, std::uint64_t generation, std::uint32_t id,
                  std::shared_ptr<ChannelQueue> queue) {
  auto st = link->window.lock();
  if (link->generation.load() != generation || !st || !st->webview) {
    mark_dead(*queue);
    feed_channel_stream(queue);  // ends the open segment
    return;
  }
  for (;;) {
    bool offer = false;
    ChannelQueue::Message m;
    {
      std::lock_guard lock(queue->mutex);
      queue->pump_posted = false;
      queue->read_waiting = false;  // set again by the feed below when it must wait
      if (queue->waiting.empty() || queue->in_flight >= kMaxInFlight) break;
      const auto& next = queue->waiting.front();
      if (next.is_text) {
        if (!queue->stream_secret.empty()) break;
        offer = true;
      } else {
        if (queue->unacknowledged != 0) break;
        m = std::move(queue->waiting.front());
        queue->waiting.pop_front();
      }
      ++queue->in_flight;
    }
    if (offer) {
      std::string address = offer_channel_stream(queue, link, generation, id);
      call_page(st->webview, "window.__zorvaInternals&&window.__zorvaInternals.stream(t, i, m)",
                queue->page_token, id, address,
                std::make_unique<Delivery>(Delivery{link, generation, id, queue, 0}));
      continue;
    }
    std::size_t size = m.size;
    std::string json;
    json.reserve(m.size);
    for (const auto& p : m.parts) json += *p;
    call_page(st->webview, "window.__zorvaInternals&&window.__zorvaInternals.deliver(t, i, JSON.parse(m))",
              queue->page_token, id, json, std::make_unique<Delivery>(Delivery{link, generation, id, queue, size}));
  }
  feed_channel_stream(queue);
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
    : link_(std::move(link)), generation_(generation), id_(id),
      queue_(std::make_shared<ChannelQueue>()) {
  queue_->page_token = platform::utf8_lossy(page_token);
}

bool Channel::page_alive() const {
  return link_->alive.load(std::memory_order_acquire) &&
         link_->generation.load(std::memory_order_acquire) == generation_;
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
    if (is_text && !queue_->waiting.empty() && queue_->waiting.back().is_text &&
        queue_->waiting.back().trusted == trusted) {
      // Joined to the text that waits (text to be mended only to its like, so a
      // text being streamed never takes in unchecked bytes).
      auto& last = queue_->waiting.back();
      last.parts.push_back(std::move(payload));
      last.size += size;
    } else {
      ChannelQueue::Message m;
      m.parts.push_back(std::move(payload));
      m.size = size;
      m.is_text = is_text;
      m.trusted = trusted;
      queue_->waiting.push_back(std::move(m));
    }
    // One pump at a time on its way; a delivery that ends pumps again itself.
    start = !queue_->pump_posted && needs_pump(*queue_);
    if (start) queue_->pump_posted = true;
  }
  if (start) {
    link_->app->post([link = link_, gen = generation_, id = id_, q = queue_] { pump_channel(link, gen, id, q); });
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

bool Channel::wait_backlog_below(std::size_t bytes, std::chrono::steady_clock::time_point deadline) const {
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
