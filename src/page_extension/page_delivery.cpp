// Loaded by WebKit into each web process. It hands channel messages from the
// application to the page's bridge, so that the text travels from the application
// as plain bytes and is made into a script string here, in the page's own process,
// rather than on the application's main thread (which would otherwise convert every
// byte of terminal output for every page, one page at a time).
//
// It answers the deliveries (page_extension/wire.hpp): a text that comes with its
// message, or one that waits in a region of memory shared with the application
// (each region mapped once), and the application's word that it let a region go.
// A delivery calls the bridge's take() in the page's main world and replies once
// the page has taken the text in: at once when the channel's handler asked for no
// wait, else when the promise its handler returned settles. A failure in the page
// (no bridge, a handler that throws) replies as well: the application only counts
// deliveries on their way. A message that cannot be read is refused.
//
// A text (not JSON) reaches the bridge as a Uint8Array of its UTF-8 bytes, never as
// a script string. One that waits in a region is copied into memory the bridge keeps
// for its channel, reused from one delivery to the next at the slot's own offset (the
// application writes that slot again only after this delivery is replied to, so the
// page is done with those bytes by then): nothing is made per delivery but a view.
// The bridge hands the bytes as they are to a channel that asked for bytes (a
// terminal, whose emulator parses UTF-8 itself) and decodes them for any other.
// Making a script string of every delivery cost the page more than parsing it:
// checking and widening the bytes, and fresh memory that the collector frees late.
// (The region itself cannot be lent to the page: script memory must come from the
// engine's own heap.)
//
// Only the application's UI process can send it messages: a page cannot reach it.

#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "page_extension/page_calls.hpp"
#include "page_extension/wire.hpp"

namespace {

namespace wire = zorva::wire;

constexpr const char* kRegionsKey = "zorva-regions";

// Deliveries a page has not settled yet each hold their message (with its text when
// it came inline, up to 128 KiB) and a function in the page. A page that never
// settles them must not make this process hold ever more: past these bounds, for
// the page's load (its token) and for the whole process, a delivery is refused,
// which ends its channel. The application hands one page load at most 64 at once,
// across all its channels (kMaxPageDeliveries), so a page that keeps up never meets
// the first bound. A process serves a few pages (those a page opened itself), and
// deliveries of a page's earlier loads stay counted until the collector lets their
// functions go: the second bound leaves room for 16 pages' worth.
constexpr int kMaxPendingPerPage = 64;
constexpr int kMaxPendingInProcess = 16 * kMaxPendingPerPage;
std::unordered_map<std::string, int> g_pending_by_token;
int g_pending_total = 0;

// One delivery's reply, sent once: by the page's done(), or when the page lets
// that function go without calling it.
struct Pending {
  WebKitUserMessage* message;  // owned reference until replied
  int refs;                    // the done() function and the handler's own hold
  std::string token;           // the page load it was for, counted until replied
};

bool may_hold_another(const char* token) {
  if (g_pending_total >= kMaxPendingInProcess) return false;
  auto it = g_pending_by_token.find(token);
  return it == g_pending_by_token.end() || it->second < kMaxPendingPerPage;
}

void count_pending(const std::string& token, int change) {
  g_pending_total += change;
  auto& n = g_pending_by_token[token];
  n += change;
  if (n <= 0) g_pending_by_token.erase(token);
}

void reply(Pending* p) {
  if (!p->message) return;
  count_pending(p->token, -1);
  WebKitUserMessage* m = p->message;
  p->message = nullptr;
  webkit_user_message_send_reply(m, webkit_user_message_new(wire::kDelivered, nullptr));
  g_object_unref(m);
}

gboolean reply_later(gpointer data) {
  auto* p = static_cast<Pending*>(data);
  reply(p);
  delete p;
  return G_SOURCE_REMOVE;
}

void release(gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (--p->refs > 0) return;
  if (!p->message) {
    delete p;
    return;
  }
  // The last holder can be the done() function let go by the collector, which is
  // no place to send a message from: the reply goes from the main loop instead.
  g_idle_add(reply_later, p);
}

void on_done(gpointer data) {
  reply(static_cast<Pending*>(data));
}

// A delivery's text: len bytes of UTF-8 (checked by the application); `offset` is
// its place in its region, when it waits in one.
struct Text {
  const char* data;
  gsize len;
  std::optional<guint64> offset;
};

// A function of the bridge's internals (a frozen, non-configurable property of the
// page's window, which the page cannot replace), or null when the page has none:
// take(token, id, message, isJson, done) hands a channel its message and calls done
// once the page has taken it in; slot(token, id, offset, length) lends the channel's
// memory for a text. Nothing is compiled per delivery.
JSCValue* bridge_function(JSCContext* ctx, const char* name) {
  JSCValue* global = jsc_context_get_global_object(ctx);
  JSCValue* internals = jsc_value_object_get_property(global, "__zorvaInternals");
  g_object_unref(global);
  JSCValue* fn = nullptr;
  if (internals && jsc_value_is_object(internals)) {
    fn = jsc_value_object_get_property(internals, name);
    if (fn && !jsc_value_is_function(fn)) {
      g_object_unref(fn);
      fn = nullptr;
    }
  }
  if (internals) g_object_unref(internals);
  return fn;
}

// The script value of a delivery's text: a string for JSON, else a Uint8Array of its
// bytes (in the channel's memory when it came through a region); null when the page
// has no channel of that number.
JSCValue* text_value(JSCContext* ctx, const char* token, guint32 id, const Text& text,
                     gboolean json) {
  if (json) {
    // The string is made from the bytes here: they need to last only for this call.
    GBytes* bytes = g_bytes_new_static(text.data, text.len);
    JSCValue* value = jsc_value_new_string_from_bytes(ctx, bytes);
    g_bytes_unref(bytes);
    return value;
  }
  JSCValue* value = nullptr;
  if (text.offset) {
    if (JSCValue* slot = bridge_function(ctx, "slot")) {
      value = jsc_value_function_call(slot, G_TYPE_STRING, token, G_TYPE_UINT, id, G_TYPE_DOUBLE,
                                      static_cast<double>(*text.offset), G_TYPE_DOUBLE,
                                      static_cast<double>(text.len), G_TYPE_NONE);
      g_object_unref(slot);
    }
  } else {
    value = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, text.len);
  }
  if (!value || !jsc_value_is_typed_array(value) ||
      jsc_value_typed_array_get_type(value) != JSC_TYPED_ARRAY_UINT8) {
    if (value) g_object_unref(value);
    return jsc_value_new_null(ctx);
  }
  gsize length = 0;
  void* data = jsc_value_typed_array_get_data(value, &length);
  if (!data || length != text.len) {
    g_object_unref(value);
    return jsc_value_new_null(ctx);
  }
  if (text.len > 0) std::memcpy(data, text.data, text.len);
  return value;
}

// Calls the page's bridge with one message's text and replies to the message once
// the page is done with it.
void refuse(WebKitUserMessage* message);

void call_page(WebKitWebPage* page, WebKitUserMessage* message, const char* token, guint32 id,
               const Text& text, gboolean json) {
  if (!may_hold_another(token)) {
    refuse(message);
    return;
  }
  auto* pending = new Pending{WEBKIT_USER_MESSAGE(g_object_ref(message)), 1, token};
  count_pending(pending->token, 1);
  // Marked deprecated for pages whose frames live in several processes; a page's
  // main frame is in its own process here, where this is the way to reach it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!frame) {
    release(pending);
    return;
  }
  JSCContext* ctx = webkit_frame_get_js_context(frame);
  JSCValue* take = bridge_function(ctx, "take");
  if (take) {
    JSCValue* message_value = text_value(ctx, token, id, text, json);
    // A lender that threw leaves nothing behind for the delivery.
    if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
    if (!jsc_value_is_null(message_value)) {
      ++pending->refs;
      JSCValue* done = jsc_value_new_function(ctx, nullptr, G_CALLBACK(on_done), pending, release,
                                              G_TYPE_NONE, 0);
      JSCValue* result = jsc_value_function_call(take, G_TYPE_STRING, token, G_TYPE_UINT, id,
                                                 JSC_TYPE_VALUE, message_value, G_TYPE_BOOLEAN,
                                                 json, JSC_TYPE_VALUE, done, G_TYPE_NONE);
      if (result) g_object_unref(result);
      g_object_unref(done);
    }
    g_object_unref(message_value);
  }
  if (take) g_object_unref(take);
  // Nothing the page threw is left behind for the next caller of this context.
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
  g_object_unref(ctx);
  release(pending);
}

void refuse(WebKitUserMessage* message) {
  webkit_user_message_send_reply(message, webkit_user_message_new(wire::kRefused, nullptr));
}

// A message that carries its text.
void deliver_inline(WebKitWebPage* page, WebKitUserMessage* message) {
  wire::Deliver d;
  if (!wire::read_deliver(webkit_user_message_get_parameters(message), d)) {
    refuse(message);
    return;
  }
  call_page(page, message, d.token, d.channel, Text{d.text, std::strlen(d.text), std::nullopt},
            d.json);
}

// The shared regions of one page, by the application's number for each.
struct Region {
  const char* base;
  gsize size;
};
using Regions = std::unordered_map<guint64, Region>;
// The application gives a page at most 16 regions at once (of 512 KiB each); a few
// more cover regions whose drop is still on its way. Past them, or past the bound
// for the whole process, a new region is refused.
constexpr std::size_t kMaxRegions = 24;
constexpr std::size_t kMaxRegionsInProcess = 96;
std::size_t g_regions_total = 0;

void free_regions(gpointer data) {
  auto* regions = static_cast<Regions*>(data);
  for (auto& [id, r] : *regions) munmap(const_cast<char*>(r.base), r.size);
  g_regions_total -= regions->size();
  delete regions;
}

Regions& page_regions(WebKitWebPage* page) {
  auto* regions = static_cast<Regions*>(g_object_get_data(G_OBJECT(page), kRegionsKey));
  if (!regions) {
    regions = new Regions();
    g_object_set_data_full(G_OBJECT(page), kRegionsKey, regions, free_regions);
  }
  return *regions;
}

// Maps the region whose descriptor the message carries, unless it is known.
const Region* find_or_map(WebKitWebPage* page, WebKitUserMessage* message, guint64 region_id) {
  // Any descriptor is taken out of the message first: a message stays held until the
  // page settles its delivery, and must not hold a descriptor for all that time.
  int fd = -1;
  if (GUnixFDList* fds = webkit_user_message_get_fd_list(message)) {
    gint count = 0;
    gint* taken = g_unix_fd_list_steal_fds(fds, &count);
    for (gint k = 0; k < count; ++k) {
      if (k == 0 && count == 1) {
        fd = taken[k];
      } else {
        close(taken[k]);
      }
    }
    g_free(taken);
  }
  Regions& regions = page_regions(page);
  if (auto it = regions.find(region_id); it != regions.end()) {
    if (fd >= 0) close(fd);
    return &it->second;
  }
  if (fd < 0) return nullptr;
  if (regions.size() >= kMaxRegions || g_regions_total >= kMaxRegionsInProcess) {
    close(fd);
    return nullptr;
  }
  struct stat st {};
  void* base = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    base = mmap(nullptr, static_cast<gsize>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (base == MAP_FAILED) return nullptr;
  auto [it, added] = regions.emplace(
      region_id, Region{static_cast<const char*>(base), static_cast<gsize>(st.st_size)});
  ++g_regions_total;
  return &it->second;
}

// A message whose text waits in a region shared with the application.
void deliver_from_region(WebKitWebPage* page, WebKitUserMessage* message) {
  wire::DeliverShared d;
  if (!wire::read_deliver_shared(webkit_user_message_get_parameters(message), d)) {
    refuse(message);
    return;
  }
  const Region* region = find_or_map(page, message, d.region);
  if (!region || d.offset > region->size || d.length > region->size - d.offset) {
    refuse(message);
    return;
  }
  call_page(page, message, d.token, d.channel,
            Text{region->base + d.offset, static_cast<gsize>(d.length), d.offset}, d.json);
}

void drop_region(WebKitWebPage* page, WebKitUserMessage* message) {
  guint64 region_id = 0;
  if (!wire::read_drop_region(webkit_user_message_get_parameters(message), region_id)) return;
  Regions& regions = page_regions(page);
  if (auto it = regions.find(region_id); it != regions.end()) {
    munmap(const_cast<char*>(it->second.base), it->second.size);
    regions.erase(it);
    --g_regions_total;
  }
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, wire::kDeliver) == 0) {
    deliver_inline(page, message);
  } else if (g_strcmp0(name, wire::kDeliverShared) == 0) {
    deliver_from_region(page, message);
  } else if (g_strcmp0(name, wire::kDropRegion) == 0) {
    drop_region(page, message);
  } else {
    return FALSE;
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  zorva_page_calls_initialize(extension);
}
