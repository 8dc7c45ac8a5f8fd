#include "shell/bridge.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <optional>
#include <string_view>

#include "platform/stdout_lines.hpp"
#include "platform/task_runtime.hpp"
#include "shell/access.hpp"
#include "shell/application.hpp"
#include "shell/body.hpp"
#include "shell/channel.hpp"
#include "shell/invoke.hpp"
#include "shell/shell_commands.hpp"

namespace zorva::shell {

// The calls of one web view that passed the cheap checks, in the order the page made
// them. Small bodies are ready at once; big ones are parsed on the blocking pool. The
// head is handed on as soon as it is ready, so a command handler sees a page's calls
// in the page's order even when a big body sits between two small ones.
struct CallQueue {
  struct Pending {
    Invoke call;
    bool ready = false;
    std::string error;  // set when the body could not be read
  };
  std::deque<std::shared_ptr<Pending>> calls;  // main thread only
  int reading = 0;                             // big bodies now being read on the blocking pool
  // Body bytes of this page's calls that are not answered yet, wherever they are.
  std::shared_ptr<std::atomic<std::size_t>> body_bytes =
      std::make_shared<std::atomic<std::size_t>>(0);
  // The origin of the page on show, parsed once per address rather than per call.
  std::string origin_address;
  std::optional<CallOrigin> origin;
};

namespace {

constexpr const char* kHandlerName = "zorvaInvoke";
// Replies of calls that came without the key are kept unanswered; past this many
// per web view the oldest are let go, so a page cannot pile them up.
constexpr size_t kMaxDroppedReplies = 64;
// A frame of another origin can post as fast as it likes: the notice of dropped
// messages is printed once, then summed up at most this often.
constexpr gint64 kDropNoticeInterval = 5 * G_USEC_PER_SEC;
// A page that sends calls faster than they are served, or many big bodies at once,
// gets errors rather than making the application hold all of them.
constexpr size_t kMaxWaitingCalls = 1024;
constexpr int kMaxBodiesReading = 8;
// What the bodies of one page's calls in progress may add up to: two of the
// largest a command takes.
constexpr size_t kMaxPageBodyBytes = 2 * kMaxBodyBytes;

// The key guards every command: it comes from the kernel's generator, not from a
// seeded one whose state could be guessed from other values it gave.
std::string random_key() {
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof raw) {
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (!urandom.read(reinterpret_cast<char*>(raw), sizeof raw)) {
      std::fprintf(stderr, "ZORVA app: no source of random numbers for the invoke key\n");
      std::abort();
    }
  }
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : raw) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct DropNotices {
  gint64 last_print = 0;
  unsigned suppressed = 0;
  bool flush_scheduled = false;
};

DropNotices& drop_notices() {
  static DropNotices notices;  // main thread only
  return notices;
}

gboolean flush_drop_notices(gpointer) {
  auto& n = drop_notices();
  platform::write_stderr_line("ZORVA app: dropped " + std::to_string(n.suppressed) +
                              " more page commands without the page's invoke key in the last " +
                              std::to_string(kDropNoticeInterval / G_USEC_PER_SEC) + " seconds");
  n.last_print = g_get_monotonic_time();
  n.suppressed = 0;
  n.flush_scheduled = false;
  return G_SOURCE_REMOVE;
}

void note_dropped(const std::string& label) {
  auto& n = drop_notices();
  gint64 now = g_get_monotonic_time();
  if (!n.flush_scheduled && (n.last_print == 0 || now - n.last_print >= kDropNoticeInterval)) {
    platform::write_stderr_line(
        "ZORVA app: dropped a page command without the page's invoke key (" + label + ")");
    n.last_print = now;
    return;
  }
  ++n.suppressed;
  if (!n.flush_scheduled) {
    n.flush_scheduled = true;
    gint64 wait_us = std::max<gint64>(0, n.last_print + kDropNoticeInterval - now);
    g_timeout_add(static_cast<guint>(wait_us / 1000) + 1, flush_drop_notices, nullptr);
  }
}

// The whole text of a string value, NULs included (a C-string reader would stop at
// the first), held as the bytes the script engine gave: a body of megabytes is
// not copied once more.
struct MessageText {
  std::shared_ptr<GBytes> bytes;
  std::string_view view;
};

MessageText text_of(JSCValue* v) {
  MessageText out;
  GBytes* bytes = jsc_value_to_string_as_bytes(v);
  if (!bytes) return out;
  out.bytes.reset(bytes, g_bytes_unref);
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  if (data) out.view = std::string_view(static_cast<const char*>(data), size);
  return out;
}

// A call as the bridge sends it: one text, "j" (JSON body) or "b" (base64 bytes),
// the key, the page's token and the command name as a JSON string, each on a line
// of its own, then the body to the end. One text is one value for WebKit to carry
// and one for us to read, where an object would cost a look-up per field.
struct CallMessage {
  bool as_bytes = false;
  std::string_view key, page, name, body;
};

std::optional<CallMessage> split_call(std::string_view text) {
  CallMessage m;
  if (text.size() < 2 || (text[0] != 'j' && text[0] != 'b') || text[1] != '\n') return std::nullopt;
  m.as_bytes = text[0] == 'b';
  text.remove_prefix(2);
  std::string_view* fields[] = {&m.key, &m.page, &m.name};
  for (std::string_view* field : fields) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    *field = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  m.body = text;
  return m;
}

// The body of a call from its text: JSON, or the base64 form of a buffer.
Result<InvokeBody> read_body(bool as_bytes, std::string_view text, const ArgumentBound& bound) {
  if (as_bytes) {
    auto bytes = decode_bytes_body(text, bound);
    if (!bytes) return make_error(bytes.error());
    return InvokeBody(std::move(bytes).value());
  }
  auto json = parse_json_body(text, bound);
  if (!json) return make_error(json.error());
  return InvokeBody(std::move(json).value());
}

// Hands a call that is ready to the shell's modules or the application's handler.
void dispatch(Invoke& call) {
  Application& app = *call.app;
  try {
    if (run_shell_command(app, call)) return;
    if (app.command_handler() && app.command_handler()(app, call)) return;
    call.responder->reject("Command " + call.command + " not found");
  } catch (const std::exception& e) {
    // A fault inside one command must not take the application down with it.
    call.responder->reject("the command `" + call.command + "` failed: " + e.what());
  } catch (...) {
    call.responder->reject("the command `" + call.command + "` failed");
  }
}

void pump(CallQueue& queue) {
  while (!queue.calls.empty() && queue.calls.front()->ready) {
    auto pending = std::move(queue.calls.front());
    queue.calls.pop_front();
    if (!pending->error.empty()) {
      pending->call.responder->reject(unreadable_arguments(pending->call.command, pending->error));
    } else {
      dispatch(pending->call);
    }
  }
}

void settle(const std::shared_ptr<CallQueue>& queue,
            const std::shared_ptr<CallQueue::Pending>& pending, Result<InvokeBody> parsed) {
  if (parsed) {
    pending->call.body = std::move(parsed).value();
  } else {
    pending->error = parsed.error();
  }
  pending->ready = true;
  pump(*queue);
}

void keep_unanswered(WindowState& st, WebKitScriptMessageReply* reply) {
  if (st.dropped_replies.size() >= kMaxDroppedReplies) {
    webkit_script_message_reply_unref(st.dropped_replies.front());
    st.dropped_replies.erase(st.dropped_replies.begin());
  }
  st.dropped_replies.push_back(webkit_script_message_reply_ref(reply));
}

void answer_text(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// The bridge's first message on a new page: the first one after a load committed
// gets the page's fresh key. The bridge sends it before the page's own scripts run,
// and the commit reaches us before anything the new page sends, so no page code
// can be first; every later hello is dropped like a message without the key.
void on_hello(WindowState& st, JSCValue* message, WebKitScriptMessageReply* reply) {
  if (!st.hello_open) {
    note_dropped(st.label);
    keep_unanswered(st, reply);
    return;
  }
  st.hello_open = false;
  st.invoke_key = random_key();
  answer_text(reply, message, st.invoke_key);
}

bool is_hello(JSCValue* message) {
  JSCValue* hello = jsc_value_object_get_property(message, "hello");
  bool present = hello && !jsc_value_is_undefined(hello);
  if (hello) g_object_unref(hello);
  return present;
}

void on_call(WindowState& st, JSCValue* message, WebKitScriptMessageReply* reply) {
  MessageText text = text_of(message);
  auto parts = split_call(text.view);
  // A message without this page's key comes from somewhere the bridge never
  // reached, such as a frame of another origin or an earlier page: it gets no
  // answer at all.
  if (!parts || !same_key(std::string(parts->key), st.invoke_key)) {
    note_dropped(st.label);
    keep_unanswered(st, reply);
    return;
  }

  Application& app = *st.app;
  auto self = app.get_window(st.label);
  if (!self) return;

  Invoke call{.command = {},
              .window = *self,
              .webview_label = st.label,
              .body = Json::object(),
              .headers = {},
              .access = {},
              .responder = std::make_shared<Responder>(
                  &app, webkit_script_message_reply_ref(reply),
                  static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)))),
              .app = &app,
              .page = st.page,
              .page_generation = st.page->generation.load(),
              .page_token = std::string(parts->page)};

  // Cheap checks first: the name, then the access check, before any body is read.
  auto name = parse_command_name(parts->name);
  if (!name) {
    call.responder->reject("the command name could not be read: " + name.error());
    return;
  }
  call.command = std::move(name).value();

  if (!st.calls) st.calls = std::make_shared<CallQueue>();
  auto queue = st.calls;
  std::string uri = st.committed_uri;
  if (uri.empty()) {
    const char* now = webkit_web_view_get_uri(st.webview);
    uri = now ? now : "";
  }
  if (!queue->origin || queue->origin_address != uri) {
    queue->origin = origin_of(uri);
    queue->origin_address = std::move(uri);
  }
  auto access = check_command_access(app.context().access, call.command, call.webview_label,
                                     st.label, *queue->origin);
  if (!access) {
    call.responder->reject(access.error());
    return;
  }
  call.access = std::move(access).value();

  if (queue->calls.size() >= kMaxWaitingCalls) {
    call.responder->reject(unreadable_arguments(
        call.command,
        "more than " + std::to_string(kMaxWaitingCalls) + " calls of this page are waiting"));
    return;
  }
  const bool as_bytes = parts->as_bytes;
  std::string_view body = parts->body;
  const ArgumentBound bound = app.argument_bound(call.command);
  // A body over its command's bound is refused here, without a look inside.
  const std::size_t max_text = as_bytes ? std::min(bound.max_bytes, kMaxBodyBytes) / 3 * 4 + 4
                                        : std::min(bound.max_bytes, kMaxBodyBytes);
  if (body.size() <= max_text) {
    if (queue->body_bytes->load() + body.size() > kMaxPageBodyBytes) {
      call.responder->reject(unreadable_arguments(
          call.command, "more than " + std::to_string(kMaxPageBodyBytes) +
                            " bytes of this page's arguments are in progress"));
      return;
    }
    call.responder->hold(queue->body_bytes, body.size());
  }
  auto pending =
      std::make_shared<CallQueue::Pending>(CallQueue::Pending{std::move(call), false, {}});
  queue->calls.push_back(pending);

  // Both readers refuse an oversized text before doing any work with it.
  if (body.size() <= kHeavyBodyBytes || body.size() > max_text) {
    settle(queue, pending, read_body(as_bytes, body, bound));
    return;
  }
  if (queue->reading >= kMaxBodiesReading) {
    settle(queue, pending,
           make_error("more than " + std::to_string(kMaxBodiesReading) +
                      " big bodies of this page are being read"));
    return;
  }
  // Big bodies are read away from the main thread, which keeps drawing and
  // answering meanwhile; the call keeps its place in the queue.
  ++queue->reading;
  platform::TaskRuntime::global().spawn_blocking([appp = &app, queue, pending, as_bytes, bound,
                                                  body, bytes = std::move(text.bytes)]() mutable {
    auto parsed = read_body(as_bytes, body, bound);
    bytes.reset();
    appp->post([queue, pending, parsed = std::move(parsed)]() mutable {
      --queue->reading;
      try {
        settle(queue, pending, std::move(parsed));
      } catch (...) {
        pending->call.responder->reject("the call could not be handed on");
      }
    });
  });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  try {
    if (!st->webview) return FALSE;
    if (jsc_value_is_string(message)) {
      on_call(*st, message, reply);
    } else if (jsc_value_is_object(message) && is_hello(message)) {
      on_hello(*st, message, reply);
    } else if (jsc_value_is_object(message)) {
      // Calls travel as text; an object that is not a hello is nobody's call.
      note_dropped(st->label);
      keep_unanswered(*st, reply);
    } else {
      return FALSE;
    }
  } catch (const std::exception& e) {
    // Nothing may leave a WebKit callback; the call that caused it gets no answer
    // here (its responder, if made, answers when it goes).
    platform::write_stderr_line(std::string("ZORVA app: a page message could not be handled: ") +
                                e.what());
  } catch (...) {
    platform::write_stderr_line("ZORVA app: a page message could not be handled");
  }
  return TRUE;
}

}  // namespace

Responder::Responder(Application* app, WebKitScriptMessageReply* reply, JSCContext* context)
    : app_(app), reply_(reply), context_(context) {}

Responder::~Responder() {
  if (reply_) send(Json{{"error", "the command ended without an answer"}}.dump());
  // The context is let go on the main thread, where the reply used it.
  app_->on_main([ctx = context_] { g_object_unref(ctx); });
}

bool Responder::answered() const {
  std::lock_guard lock(mutex_);
  return reply_ == nullptr;
}

void Responder::resolve(Json value) {
  Json answer = Json::object();
  answer["ok"] = std::move(value);
  send(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::reject(std::string text) {
  Json answer = Json::object();
  answer["error"] = std::move(text);
  send(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::hold(std::shared_ptr<std::atomic<std::size_t>> in_progress, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (!reply_ || held_in_) return;
  in_progress->fetch_add(bytes);
  held_in_ = std::move(in_progress);
  held_ = bytes;
}

void Responder::send(std::string reply_json) {
  WebKitScriptMessageReply* reply;
  {
    std::lock_guard lock(mutex_);
    reply = reply_;
    reply_ = nullptr;
    if (held_in_) {
      held_in_->fetch_sub(held_);
      held_in_.reset();
    }
  }
  if (!reply) return;  // answered already: a second answer is never sent
  JSCContext* ctx = static_cast<JSCContext*>(g_object_ref(context_));
  app_->on_main([reply, ctx, text = std::move(reply_json)] {
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    g_object_unref(ctx);
    webkit_script_message_reply_unref(reply);
  });
}

void page_committed(WindowState& st) {
  // The old page's key dies with it; the new page asks for its own.
  st.invoke_key.clear();
  st.hello_open = true;
}

void install_page_bridge(Application& app, WindowState& st, WebKitUserContentManager* ucm) {
  for (const auto& source : app.context().page_api_scripts) {
    WebKitUserScript* us =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName,
                                                                         nullptr);
  st.connect(ucm, "script-message-with-reply-received::zorvaInvoke", G_CALLBACK(on_message));
}

}  // namespace zorva::shell
