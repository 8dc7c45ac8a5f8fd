#include "shell/bridge.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <random>

#include "shell/access.hpp"
#include "shell/application.hpp"
#include "shell/channel.hpp"
#include "shell/invoke.hpp"
#include "shell/shell_commands.hpp"

namespace zorva::shell {

namespace {

constexpr const char* kHandlerName = "zorvaInvoke";
constexpr const char* kKeyPlaceholder = "__ZORVA_INVOKE_KEY__";
// Replies of calls that came without the key are kept unanswered; past this many
// per web view the oldest are let go, so a page cannot pile them up.
constexpr size_t kMaxDroppedReplies = 64;

std::string random_key() {
  std::random_device rd;
  std::string key;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) key += hex[rd() % 16];
  return key;
}

std::string property_text(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

bool has_property(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  bool present = v && !jsc_value_is_undefined(v);
  if (v) g_object_unref(v);
  return present;
}

InvokeBody read_body(JSCValue* message) {
  if (has_property(message, "bytes")) {
    Bytes bytes;
    JSCValue* arr = jsc_value_object_get_property(message, "bytes");
    char* json = jsc_value_to_json(arr, 0);
    if (json) {
      auto parsed = Json::parse(json, nullptr, false);
      if (parsed.is_array()) {
        for (const auto& b : parsed) bytes.data.push_back(static_cast<std::uint8_t>(b.get<int>()));
      }
      g_free(json);
    }
    g_object_unref(arr);
    return bytes;
  }
  auto parsed = Json::parse(property_text(message, "json"), nullptr, false);
  if (parsed.is_discarded()) parsed = Json::object();
  return parsed;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  if (!st->webview || !jsc_value_is_object(message)) return FALSE;

  // A message without this page's key comes from somewhere the bridge never
  // reached, such as a frame of another origin: it gets no answer at all.
  if (property_text(message, "key") != st->invoke_key) {
    std::fprintf(stderr, "ZORVA app: dropped a page command without the page's invoke key (%s)\n",
                 st->label.c_str());
    if (st->dropped_replies.size() >= kMaxDroppedReplies) {
      webkit_script_message_reply_unref(st->dropped_replies.front());
      st->dropped_replies.erase(st->dropped_replies.begin());
    }
    st->dropped_replies.push_back(webkit_script_message_reply_ref(reply));
    return TRUE;
  }

  Application& app = *st->app;
  auto self = app.get_window(st->label);
  if (!self) return FALSE;

  Invoke call{.command = property_text(message, "cmd"),
              .window = *self,
              .webview_label = st->label,
              .body = read_body(message),
              .headers = {},
              .access = {},
              .responder = std::make_shared<Responder>(
                  &app, webkit_script_message_reply_ref(reply),
                  static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)))),
              .app = &app,
              .page = st->page,
              .page_generation = st->page->generation.load(),
              .page_token = property_text(message, "page")};

  std::string uri = st->committed_uri;
  if (uri.empty()) {
    const char* now = webkit_web_view_get_uri(st->webview);
    uri = now ? now : "";
  }
  auto access = check_command_access(app.context().access, call.command, call.webview_label,
                                     st->label, origin_of(uri));
  if (!access) {
    call.responder->reject(access.error());
    return TRUE;
  }
  call.access = std::move(access).value();

  if (run_shell_command(app, call)) return TRUE;
  if (app.command_handler() && app.command_handler()(app, call)) return TRUE;
  call.responder->reject("Command " + call.command + " not found");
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

void Responder::send(std::string reply_json) {
  WebKitScriptMessageReply* reply;
  {
    std::lock_guard lock(mutex_);
    reply = reply_;
    reply_ = nullptr;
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

void install_page_bridge(Application& app, WindowState& st, WebKitUserContentManager* ucm) {
  st.invoke_key = random_key();
  const auto& scripts = app.context().page_api_scripts;
  for (size_t i = 0; i < scripts.size(); ++i) {
    std::string source = scripts[i];
    if (i == 0) {
      auto at = source.find(kKeyPlaceholder);
      if (at != std::string::npos) {
        source.replace(at, std::string_view(kKeyPlaceholder).size(), "\"" + st.invoke_key + "\"");
      }
    }
    WebKitUserScript* us = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                  nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::zorvaInvoke", G_CALLBACK(on_invoke), &st);
}

}  // namespace zorva::shell
