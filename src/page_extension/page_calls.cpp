// The page bridge's road to the application, in the page's own process. Each new
// document of a page's main frame (and only the main frame, in the page's own world)
// gets a function `__zorvaPost(text, answer)` before any script of the page runs;
// the bridge's script, which runs first, takes it and deletes the property, so page
// code never sees it. No other frame gets it, and the application registers no
// script message handler: a frame of another origin has no road to the application
// at all.
//
// A call is checked here before anything leaves this process: a text whose body is
// no longer than the largest any command takes (longer ones are refused, and thrown
// back at once). It then goes to the application as a call message (its bytes as
// they are; page_extension/wire.hpp), and the application's reply comes back to
// `answer`: an answer with its JSON text; a dropped call (one without the page's
// key) gets no answer at all. Only the bridge knows the key.
//
// What one page has on its way to the application at once is bounded: calls past
// the bound wait here, in the page's own process and in the page's order, until
// earlier ones are answered. So however fast a page posts, the application holds
// little of it at a time.

#include "page_extension/page_calls.hpp"

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "page_extension/wire.hpp"

namespace {

constexpr const char* kPostName = "__zorvaPost";
constexpr const char* kCallsKey = "zorva-calls";
namespace wire = zorva::wire;

// The largest body a command takes is 16 MiB: as JSON text, or as bytes in base64
// (4 characters for 3 bytes). The key, the page's token and the command name come
// before it, on lines of their own, in far less than kMaxHeaderBytes. A longer
// script string is refused before it is made UTF-8; the UTF-8 text is then held
// to the same bounds in bytes.
constexpr std::size_t kMaxBodyBytes = 16u << 20;
constexpr std::size_t kMaxBase64Chars = kMaxBodyBytes / 3 * 4 + 4;
constexpr std::size_t kMaxHeaderBytes = 64u << 10;
constexpr std::size_t kMaxCallBytes = kMaxBase64Chars + kMaxHeaderBytes;
// What one page may have on its way at once: two of the largest calls (the
// application holds two of the largest bodies of a page's calls in progress), and
// calls enough that the small ones never wait here behind each other while the
// application answers them. A call counts until it is answered.
constexpr std::size_t kMaxBytesInFlight = 2 * kMaxCallBytes;
constexpr std::size_t kMaxCallsInFlight = 4096;
// Calls waiting here beyond that, in the page's own memory; past this many the page
// is not calling but flooding, and further calls are refused.
constexpr std::size_t kMaxWaitingCalls = 1u << 20;

WebKitWebExtension* g_extension = nullptr;

struct Call {
  guint64 page_id;
  GBytes* text;      // owned until sent
  JSCValue* answer;  // owned; the bridge's function that takes the reply
  ~Call() {
    if (text) g_bytes_unref(text);
    if (answer) g_object_unref(answer);
  }
};

// The calls of one page on their way and waiting, kept with the page.
struct PageCalls {
  std::size_t bytes = 0;
  std::size_t calls = 0;
  std::deque<Call*> waiting;
  ~PageCalls() {
    for (Call* c : waiting) delete c;
  }
};

PageCalls& calls_of(WebKitWebPage* page) {
  auto* calls = static_cast<PageCalls*>(g_object_get_data(G_OBJECT(page), kCallsKey));
  if (!calls) {
    calls = new PageCalls();
    g_object_set_data_full(G_OBJECT(page), kCallsKey, calls,
                           [](gpointer p) { delete static_cast<PageCalls*>(p); });
  }
  return *calls;
}

void on_reply(GObject* page, GAsyncResult* res, gpointer data);

bool has_room(const PageCalls& calls, std::size_t size) {
  if (calls.calls == 0) return true;
  return calls.calls < kMaxCallsInFlight && calls.bytes + size <= kMaxBytesInFlight;
}

// Sends the waiting calls, in order, while the page has room for them.
void send_waiting(WebKitWebPage* page) {
  PageCalls& calls = calls_of(page);
  while (!calls.waiting.empty() && has_room(calls, g_bytes_get_size(calls.waiting.front()->text))) {
    Call* call = calls.waiting.front();
    calls.waiting.pop_front();
    calls.bytes += g_bytes_get_size(call->text);
    ++calls.calls;
    // The bytes go as they are: the application judges them (UTF-8, NULs) itself.
    GVariant* params =
        g_variant_new_from_bytes(G_VARIANT_TYPE(wire::kInvokeType), call->text, TRUE);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(wire::kInvoke, params),
                                         nullptr, on_reply, call);
  }
}

void answer_page(JSCValue* answer, JSCValue* reply) {
  JSCValue* result = reply ? jsc_value_function_call(answer, JSC_TYPE_VALUE, reply, G_TYPE_NONE)
                           : jsc_value_function_call(answer, G_TYPE_NONE);
  if (result) g_object_unref(result);
  JSCContext* ctx = jsc_value_get_context(answer);
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
}

void on_reply(GObject* source, GAsyncResult* res, gpointer data) {
  auto* call = static_cast<Call*>(data);
  auto* page = WEBKIT_WEB_PAGE(source);
  GError* err = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, res, &err);
  PageCalls& calls = calls_of(page);
  calls.bytes -= std::min(calls.bytes, g_bytes_get_size(call->text));
  if (calls.calls > 0) --calls.calls;

  const char* name = reply ? webkit_user_message_get_name(reply) : nullptr;
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (g_strcmp0(name, wire::kDropped) == 0) {
    // Nobody's call: it stays unanswered, as if it had never reached anyone.
  } else if (g_strcmp0(name, wire::kAnswer) == 0 && params &&
             g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kAnswerType))) {
    gsize len = 0;
    const char* text = g_variant_get_string(params, &len);
    GBytes* bytes = g_bytes_new_static(text, len);
    JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(call->answer), bytes);
    g_bytes_unref(bytes);
    answer_page(call->answer, value);
    g_object_unref(value);
  } else {
    // The application could not take it (it went away, or the view takes no calls):
    // the bridge answers the call with an error.
    answer_page(call->answer, nullptr);
  }
  if (reply) g_object_unref(reply);
  if (err) g_error_free(err);
  delete call;
  send_waiting(page);
}

std::string too_long(std::size_t size) {
  return "the body is " + std::to_string(size) + " bytes long, more than the limit of " +
         std::to_string(kMaxBodyBytes);
}

// The refusal of a call text whose body is longer than any command takes (read
// from the call's header lines: "j" or "b", key, token, name), or nothing.
std::optional<std::string> oversized(std::string_view text) {
  std::size_t at = 0;
  for (int line = 0; line < 4; ++line) {
    at = text.find('\n', at);
    if (at == std::string_view::npos || at > kMaxHeaderBytes) {
      // Not a call the bridge makes: the application refuses it, if it is short.
      if (text.size() <= kMaxHeaderBytes) return std::nullopt;
      return std::string("the call could not be read");
    }
    ++at;
  }
  std::size_t body = text.size() - at;
  if (text[0] == 'b') {
    if (body > kMaxBase64Chars) return too_long(body / 4 * 3);
  } else if (body > kMaxBodyBytes) {
    return too_long(body);
  }
  return std::nullopt;
}

// __zorvaPost(text, answer): throws, with the reason, what is refused here.
void post(JSCValue* text, JSCValue* answer, gpointer page_data) {
  const auto page_id = static_cast<guint64>(reinterpret_cast<std::uintptr_t>(page_data));
  JSCContext* ctx = jsc_value_get_context(text);
  WebKitWebPage* page = g_extension ? webkit_web_extension_get_page(g_extension, page_id) : nullptr;
  if (!page) {
    jsc_context_throw(ctx, "the page bridge is not ready");
    return;
  }
  if (!jsc_value_is_string(text) || !jsc_value_is_function(answer)) {
    jsc_context_throw(ctx, "the call could not be read");
    return;
  }
  // The length of a script string is read without copying it: a text too long
  // costs nothing more here.
  JSCValue* length = jsc_value_object_get_property(text, "length");
  double chars = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : -1;
  if (length) g_object_unref(length);
  if (chars < 0 || chars > static_cast<double>(kMaxCallBytes)) {
    jsc_context_throw(ctx, too_long(chars < 0 ? 0 : static_cast<std::size_t>(chars)).c_str());
    return;
  }
  PageCalls& calls = calls_of(page);
  if (calls.waiting.size() >= kMaxWaitingCalls) {
    jsc_context_throw(
        ctx, ("more than " + std::to_string(kMaxWaitingCalls) + " calls of this page are waiting")
                 .c_str());
    return;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(text);
  if (!bytes) {
    jsc_context_throw(ctx, "the call could not be read");
    return;
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (auto refused = oversized(std::string_view(data ? data : "", size))) {
    g_bytes_unref(bytes);
    jsc_context_throw(ctx, refused->c_str());
    return;
  }
  calls.waiting.push_back(new Call{page_id, bytes, JSC_VALUE(g_object_ref(answer))});
  send_waiting(page);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  const auto id = static_cast<std::uintptr_t>(webkit_web_page_get_id(page));
  JSCValue* fn =
      jsc_value_new_function(ctx, kPostName, G_CALLBACK(post), reinterpret_cast<gpointer>(id),
                             nullptr, G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(ctx);
  // Configurable, so the bridge can delete it; neither writable nor enumerable.
  jsc_value_object_define_property_data(global, kPostName, JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(ctx);
}

}  // namespace

void zorva_page_calls_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
