#include "shell/bridge.hpp"

#include <gtk/gtk.h>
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
#include <unordered_map>

#include "page_extension/wire.hpp"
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
  // The origin of the page on show, parsed once per address rather than per call,
  // and the body bytes of that origin's calls not answered yet, across its web views.
  std::string origin_address;
  std::optional<CallOrigin> origin;
  std::shared_ptr<std::atomic<std::size_t>> body_bytes;
};

namespace {

// The user messages of the page module that carry the bridge's calls (see
// src/page_extension/page_calls.cpp) and the replies they get.
// The bridge's first call on a new page, which asks for the page's key.
constexpr std::string_view kHelloText = "h";
// Messages without the key can come as fast as a page posts them: the notice of
// dropped messages is printed once, then summed up at most this often.
constexpr gint64 kDropNoticeInterval = 5 * G_USEC_PER_SEC;
// A page that sends calls faster than they are served, or many big bodies at once,
// gets errors rather than making the application hold all of them.
constexpr size_t kMaxWaitingCalls = 1024;
constexpr int kMaxBodiesReading = 8;
// What the bodies of one origin's calls in progress may add up to, across all its
// web views: two of the largest a command takes.
constexpr size_t kMaxPageBodyBytes = 2 * kMaxBodyBytes;

// The body bytes in progress of each origin that has calls in progress, shared by
// the call queues of its web views. Main thread only.
std::shared_ptr<std::atomic<std::size_t>> origin_body_bytes(const CallOrigin& origin) {
  static std::unordered_map<std::string, std::weak_ptr<std::atomic<std::size_t>>> by_origin;
  std::string key;
  if (origin.is_local()) {
    key = "local";
  } else if (const auto& url = origin.url(); url && url->host()) {
    auto port = url->port_or_known_default();
    key = url->scheme() + "://" + *url->host() + ":" + (port ? std::to_string(*port) : "");
  } else {
    key = "address " + origin.address();  // an opaque origin: a party of its own
  }
  std::erase_if(by_origin, [](const auto& entry) { return entry.second.expired(); });
  auto& weak = by_origin[key];
  auto bytes = weak.lock();
  if (!bytes) {
    bytes = std::make_shared<std::atomic<std::size_t>>(0);
    weak = bytes;
  }
  return bytes;
}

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

// The bytes of a call as the page module sent them, NULs included, borrowed from
// the message without a copy; `keep` holds them for as long as the body is read.
struct MessageText {
  std::shared_ptr<GVariant> keep;
  std::string_view view;
};

std::optional<MessageText> text_of(WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kInvokeType)))
    return std::nullopt;
  MessageText out;
  out.keep.reset(g_variant_ref(params), g_variant_unref);
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(params, &size, 1);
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

void reply_with(WebKitUserMessage* message, const char* name, GVariant* params) {
  webkit_user_message_send_reply(message, webkit_user_message_new(name, params));
}

// A message without this page's key comes from somewhere the bridge never reached,
// such as an earlier page: it gets no answer at all (the page module leaves it
// unanswered), and nothing of it is kept here.
void drop(WindowState& st, WebKitUserMessage* message) {
  note_dropped(st.label);
  reply_with(message, wire::kDropped, nullptr);
}

// The bridge's first message on a new page: the first one after a load committed
// gets the page's fresh key. The bridge sends it before the page's own scripts run,
// and the commit reaches us before anything the new page sends, so no page code
// can be first; every later hello is dropped like a message without the key.
void on_hello(WindowState& st, WebKitUserMessage* message) {
  if (!st.hello_open) {
    drop(st, message);
    return;
  }
  st.hello_open = false;
  st.invoke_key = random_key();
  reply_with(message, wire::kAnswer, g_variant_new_string(st.invoke_key.c_str()));
}

void on_call(WindowState& st, WebKitUserMessage* message, MessageText text) {
  auto parts = split_call(text.view);
  if (!parts || !same_key(std::string(parts->key), st.invoke_key)) {
    drop(st, message);
    return;
  }

  Application& app = *st.app;
  auto self = app.get_window(st.label);
  if (!self) return;

  Invoke call{
      .command = {},
      .window = *self,
      .webview_label = st.label,
      .body = Json::object(),
      .headers = {},
      .access = {},
      .responder = std::make_shared<Responder>(&app, WEBKIT_USER_MESSAGE(g_object_ref(message))),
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
    queue->origin = call_origin_of(uri);
    queue->origin_address = std::move(uri);
    queue->body_bytes = origin_body_bytes(*queue->origin);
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
  // A body over its command's bound is refused here, by its length alone (the
  // reader refuses it before any work). The answer tells the bridge the bound, so
  // the page's next body past it is refused in the page, before it is sent.
  const std::size_t max_bytes = std::min(bound.max_bytes, kMaxBodyBytes);
  const std::size_t max_text = as_bytes ? max_bytes / 3 * 4 + 4 : max_bytes;
  if (body.size() > max_text) {
    auto read = read_body(as_bytes, body, bound);
    call.responder->refuse_past_bound(
        unreadable_arguments(call.command, read ? "the body is too long" : read.error()),
        max_bytes);
    return;
  }
  if (queue->body_bytes->load() + body.size() > kMaxPageBodyBytes) {
    call.responder->reject(
        unreadable_arguments(call.command, "more than " + std::to_string(kMaxPageBodyBytes) +
                                               " bytes of this page's arguments are in progress"));
    return;
  }
  call.responder->hold(queue->body_bytes, body.size());
  auto pending =
      std::make_shared<CallQueue::Pending>(CallQueue::Pending{std::move(call), false, {}});
  queue->calls.push_back(pending);

  if (body.size() <= kHeavyBodyBytes) {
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
  platform::TaskRuntime::global().spawn_blocking(
      [appp = &app, queue, pending, as_bytes, bound, body, bytes = std::move(text.keep)]() mutable {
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

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), wire::kInvoke) != 0) return FALSE;
  try {
    auto text = text_of(message);
    if (!st->webview || !text) {
      drop(*st, message);
    } else if (text->view == kHelloText) {
      on_hello(*st, message);
    } else {
      on_call(*st, message, std::move(*text));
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

Responder::Responder(Application* app, WebKitUserMessage* message) : app_(app), reply_(message) {}

Responder::~Responder() {
  if (reply_) send(Json{{"error", "the command ended without an answer"}}.dump());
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

void Responder::refuse_past_bound(std::string text, std::size_t bound) {
  Json answer = Json::object();
  answer["error"] = std::move(text);
  answer["bound"] = bound;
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
  WebKitUserMessage* reply;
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
  // The answer travels as the variant's own text, without a copy here; JSON text
  // made with replacement is valid UTF-8 without a NUL, as a variant string must be.
  auto* text = new std::string(std::move(reply_json));
  app_->on_main([reply, text] {
    GVariant* answer = g_variant_new_from_data(
        G_VARIANT_TYPE(wire::kAnswerType), text->c_str(), text->size() + 1, TRUE,
        [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    reply_with(reply, wire::kAnswer, answer);
    g_object_unref(reply);
  });
}

void page_committed(WindowState& st) {
  // The old page's key dies with it; the new page asks for its own.
  st.invoke_key.clear();
  st.hello_open = true;
}

void install_page_bridge(Application& app, WindowState&, WebKitUserContentManager* ucm) {
  for (const auto& source : app.context().page_api_scripts) {
    WebKitUserScript* us =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
}

void connect_page_bridge(WindowState& st) {
  st.connect(st.webview, "user-message-received", G_CALLBACK(on_user_message));
}

}  // namespace zorva::shell
