/*
 * Handles the window commands that pages invoke. zorva_open opens an address in the calling
 * window, in a new bounded window, or in the default handler. The two conversation commands share
 * read_conversation_call's checks and then either open or focus a chat window, or hand the chat to
 * a room window on the same port. Each path ends by resolving or rejecting the call's responder
 * exactly once, often through answer.
 */
#include "main/window_commands.hpp"

#include "main/app_window.hpp"
#include "main/window_bounds.hpp"
#include "shell/application.hpp"
#include "shell/args.hpp"
#include "shell/opener.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/user_texts.hpp"

namespace zorva {

namespace {

constexpr const char* kNoSuchChat = "Esa conversación no existe.";

// Answers the call with the outcome of a window operation.
void answer(shell::Invoke& call, const Result<void>& r) {
  if (r) {
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject(r.error());
  }
}

// The calling window, a valid conversation identifier and the caller's address:
// what both conversation commands read first, in this order.
struct ConversationCall {
  shell::Window window;
  std::string chat;
  platform::Url address;
};

// Each read returns on its first failure, so a bad window, chat or address rejects the call with
// that step's error and later steps never run.
Result<ConversationCall> read_conversation_call(shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return make_error(window.error());
  auto chat = shell::read_text(call, "chat");
  if (!chat) return make_error(chat.error());
  if (!is_valid_chat(*chat)) return make_error(kNoSuchChat);
  auto address = window->url();
  if (!address) return make_error(address.error());
  auto url = platform::Url::parse(*address);
  if (!url) return make_error(url.error());
  return ConversationCall{*window, *chat, std::move(url).value()};
}

bool is_room_window_label(const std::string& label) {
  return label == "main" || (label.size() >= 6 && label.compare(0, 6, "zorva-") == 0);
}

}  // namespace

// Admits only ASCII digits and lowercase letters: "ab12" passes, while "Ab", "a-b" and the empty
// string fail. The chat is later spliced into a window label, a query and a script string, none of
// which can then receive a quote or separator.
bool is_valid_chat(std::string_view chat) {
  if (chat.empty()) return false;
  for (char c : chat) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

void zorva_open(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto url_text = shell::read_text(call, "url");
  if (!url_text) return call.responder->reject(url_text.error());
  auto fresh = shell::read_bool(call, "fresh");
  if (!fresh) return call.responder->reject(fresh.error());

  auto url = platform::Url::parse(*url_text);
  if (!url) return call.responder->reject(url.error());
  // A non-app address, or an app address that is not plain http, goes to the system's default
  // handler after taking one opening from the party's allowance.
  if (!is_app_url(*url) || url->scheme() != "http") {
    if (auto allowed = take_opening(call_party(call)); !allowed)
      return call.responder->reject(allowed.error());
    return answer(call, shell::open_with_default_handler(url->str()));
  }
  // An existing project page replaces the calling window's page unless the page asked for a fresh
  // window.
  if (!*fresh && is_project_page(*url, server_address(app)))
    return answer(call, window->load(*url));
  std::string label = "zorva-" + std::to_string(next_window_number());
  auto built = build_bounded_window(app, call_party(call), label, *url);
  if (!built) return call.responder->reject(built.error());
  call.responder->resolve(nullptr);
}

void zorva_open_conversation(shell::Application& app, shell::Invoke& call) {
  auto conv = read_conversation_call(call);
  if (!conv) return call.responder->reject(conv.error());
  const std::string& chat = conv->chat;
  const platform::Url* url = &conv->address;

  // Tests the caller's root page, so a caller on any path or query of a project server qualifies.
  platform::Url home = *url;
  home.set_path("/");
  home.set_query(std::nullopt);
  if (!is_project_page(home, server_address(app)))
    return call.responder->reject(texts::kNotAProject);

  // is_project_page only admits pages with an explicit port.
  std::string label = "chat-" + std::to_string(*url->port()) + "-" + chat;
  // The label is built from the port and the chat: port 4312 with chat "ab1" gives
  // "chat-4312-ab1". A second request therefore finds that window and brings it forward instead of
  // building another.
  if (auto existing = app.get_window(label)) {
    (void)existing->unminimize();
    return answer(call, existing->focus());
  }

  platform::Url target = *url;
  target.set_path("/");
  target.set_fragment(std::nullopt);
  target.set_query("pane=split&chat=" + chat);
  auto built = build_bounded_window(app, call_party(call), label, target);
  if (!built) return call.responder->reject(built.error());
  // The window went up with the app window's larger minimum. Each call is its own
  // trip to the main loop, so a layout pass may run between them: lower the minimum
  // first, or the resize is clamped to the old one.
  (void)built->set_min_size(480, 420);
  (void)built->set_size(760, 860);
  call.responder->resolve(nullptr);
}

void zorva_conversation_beside(shell::Application& app, shell::Invoke& call) {
  auto conv = read_conversation_call(call);
  if (!conv) return call.responder->reject(conv.error());
  const std::string& chat = conv->chat;
  const platform::Url* caller = &conv->address;
  shell::Window* window = &conv->window;

  std::optional<shell::Window> room;
  // Looks for another room window, named "main" or "zorva-…", showing the same port at the root
  // path without the split pane.
  for (auto& w : app.windows()) {
    if (w.label() == window->label() || !is_room_window_label(w.label())) continue;
    auto text = w.url();
    if (!text) continue;
    auto u = platform::Url::parse(*text);
    if (!u) continue;
    if (u->port() != caller->port()) continue;
    if (u->path() != "/") continue;
    if (u->query() && u->query()->find("pane=split") != std::string::npos) continue;
    room = w;
    break;
  }

  if (room) {
    // The chat can sit inside single quotes because is_valid_chat admitted no quote.
    auto ran = room->eval_when_loaded("window.__zorvaRoom?.beside('" + chat + "')");
    if (!ran) return call.responder->reject(ran.error());
    (void)room->show();
    (void)room->focus();
    // The caller's window is closed once the room has taken the chat.
    return answer(call, window->destroy());
  }
  // With no room to take the chat, the calling window reloads its own address without query or
  // fragment.
  platform::Url back = *caller;
  back.set_query(std::nullopt);
  back.set_fragment(std::nullopt);
  answer(call, window->load(back));
}

void zorva_window_scheme(shell::Application&, shell::Invoke& call) {
  auto scheme = shell::read_text(call, "scheme");
  if (!scheme) return call.responder->reject(scheme.error());
  using Theme = shell::Window::Theme;
  // "dark" and "light" map to their themes; any other text follows the system.
  Theme theme = *scheme == "dark" ? Theme::Dark : *scheme == "light" ? Theme::Light : Theme::System;
  answer(call, call.window.set_theme(theme));
}

}  // namespace zorva
