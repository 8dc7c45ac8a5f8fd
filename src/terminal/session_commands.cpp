#include "terminal/session_commands.hpp"

#include <algorithm>

#include "shell/application.hpp"
#include "shell/args.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/session_input.hpp"
#include "terminal/sessions.hpp"
#include "terminal/terminal_text.hpp"
#include "terminal/user_texts.hpp"

namespace zorva {

namespace {}  // namespace

void zorva_term_open(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto cols = shell::read_u16(call, "cols");
  if (!cols) return call.responder->reject(cols.error());
  auto rows = shell::read_u16(call, "rows");
  if (!rows) return call.responder->reject(rows.error());
  auto folder = project_root_for(*window, server_address(app));
  if (!folder) return call.responder->reject(texts::kNotAProject);
  auto summary = open_session(*folder, *cols, *rows);
  if (!summary) return call.responder->reject(summary.error());
  call.responder->resolve(std::move(summary).value());
}

void zorva_term_list(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto folder = project_root_for(*window, server_address(app));
  if (!folder) return call.responder->reject(texts::kNotAProject);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [n, entry] : all_sessions()) {  // a map's copy: already in number order
    auto s = entry->lock();
    if (!s.removed() && same_folder(s->root, *folder)) list.push_back(session_summary(n, *s));
  }
  call.responder->resolve(std::move(list));
}

void zorva_term_attach(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  auto channel = shell::read_channel(call, "channel");
  if (!channel) return call.responder->reject(channel.error());
  if (auto ok = check_session_access(*window, *id, server_address(app)); !ok)
    return call.responder->reject(ok.error());

  nlohmann::json summary;
  {
    // Replay and subscription in one hold: no piece is missed or sent twice.
    auto s = lock_session(*id);
    if (!s) return call.responder->reject(texts::kTerminalGone);
    auto& subs = (*s)->subscribers;
    // The subscription this one replaces gets nothing more: what still waits for it
    // goes too, or the page would get those pieces twice, once on each channel.
    std::erase_if(subs, [&](const TerminalSubscriber& sub) {
      if (sub.label != call.webview_label) return false;
      sub.channel.close();
      return true;
    });
    if (!(*s)->scrollback.empty()) {
      // Valid UTF-8 from the start of a character: it was checked as it was read.
      (void)channel->send_shared_text(std::make_shared<const std::string>((*s)->scrollback.text()));
    }
    subs.push_back({call.webview_label, *channel});
    summary = session_summary(*id, **s);
  }
  call.responder->resolve(std::move(summary));
}

void zorva_term_input(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  auto data = shell::read_text(call, "data");
  if (!data) return call.responder->reject(data.error());
  if (auto ok = check_session_access(*window, *id, server_address(app)); !ok)
    return call.responder->reject(ok.error());

  std::shared_ptr<SessionInput> input;
  {
    auto s = lock_session(*id);
    if (!s) return call.responder->reject(texts::kTerminalGone);
    input = (*s)->input;
  }
  // Calls of one page run here in the order it made them (the dispatch keeps them
  // so); the session's queue keeps that order up to the shell, waits for it without
  // any lock or thread of this call, and refuses when too much waits already.
  auto queued = input->write(std::move(data).value(), [responder = call.responder](Result<void> r) {
    if (r) {
      responder->resolve(nullptr);
    } else {
      responder->reject(r.error());
    }
  });
  if (!queued) call.responder->reject(queued.error());
}

void zorva_term_resize(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  auto cols = shell::read_u16(call, "cols");
  if (!cols) return call.responder->reject(cols.error());
  auto rows = shell::read_u16(call, "rows");
  if (!rows) return call.responder->reject(rows.error());
  if (auto ok = check_session_access(*window, *id, server_address(app)); !ok)
    return call.responder->reject(ok.error());
  {
    auto s = lock_session(*id);
    if (!s) return call.responder->reject(texts::kTerminalGone);
    auto r =
        (*s)->master.resize(std::max<std::uint16_t>(*rows, 4), std::max<std::uint16_t>(*cols, 10));
    if (!r) return call.responder->reject(r.error());
  }
  call.responder->resolve(nullptr);
}

void zorva_term_close(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  if (auto ok = check_session_access(*window, *id, server_address(app)); !ok)
    return call.responder->reject(ok.error());
  SessionRef entry = take_session(*id);
  if (!entry) return call.responder->resolve(nullptr);
  std::optional<std::string> own_window;
  {
    // Taken out of the table already: the kill holds only this session's lock.
    auto s = entry->lock();
    own_window = s->window;
    end_session(*s);
  }
  if (own_window) {
    if (auto w = app.get_window(*own_window)) (void)w->destroy();
  }
  call.responder->resolve(nullptr);
}

}  // namespace zorva
