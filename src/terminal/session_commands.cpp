#include "terminal/session_commands.hpp"

#include <algorithm>

#include "platform/task_runtime.hpp"
#include "shell/application.hpp"
#include "shell/args.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/sessions.hpp"
#include "terminal/terminal_text.hpp"

namespace zorva {

namespace {

constexpr const char* kNoProject = "Esta página no es de un proyecto de ZORVA.";
constexpr const char* kGone = "Esa terminal ya no existe.";

}  // namespace

void zorva_term_open(shell::Application&, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto cols = shell::read_u16(call, "cols");
  if (!cols) return call.responder->reject(cols.error());
  auto rows = shell::read_u16(call, "rows");
  if (!rows) return call.responder->reject(rows.error());
  auto folder = project_root_for(*window);
  if (!folder) return call.responder->reject(kNoProject);
  auto summary = open_session(*folder, *cols, *rows);
  if (!summary) return call.responder->reject(summary.error());
  call.responder->resolve(std::move(summary).value());
}

void zorva_term_list(shell::Application&, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto folder = project_root_for(*window);
  if (!folder) return call.responder->reject(kNoProject);
  nlohmann::json list = nlohmann::json::array();
  {
    auto sessions = lock_sessions();  // a map: already in number order
    for (const auto& [n, s] : *sessions) {
      if (same_folder(s.root, *folder)) list.push_back(session_summary(n, s));
    }
  }
  call.responder->resolve(std::move(list));
}

void zorva_term_attach(shell::Application&, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  auto channel = shell::read_channel(call, "channel");
  if (!channel) return call.responder->reject(channel.error());
  if (auto ok = check_session_access(*window, *id); !ok) return call.responder->reject(ok.error());

  nlohmann::json summary;
  {
    // Replay and subscription in one hold: no piece is missed or sent twice.
    auto sessions = lock_sessions();
    auto it = sessions->find(*id);
    if (it == sessions->end()) return call.responder->reject(kGone);
    TerminalSession& s = it->second;
    std::erase_if(s.subscribers,
                  [&](const TerminalSubscriber& sub) { return sub.label == call.webview_label; });
    if (!s.scrollback.empty()) (void)channel->send_text(s.scrollback);
    s.subscribers.push_back({call.webview_label, *channel});
    summary = session_summary(*id, s);
  }
  call.responder->resolve(std::move(summary));
}

void zorva_term_input(shell::Application&, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  auto data = shell::read_text(call, "data");
  if (!data) return call.responder->reject(data.error());
  if (auto ok = check_session_access(*window, *id); !ok) return call.responder->reject(ok.error());

  std::shared_ptr<SessionWriter> writer;
  {
    auto sessions = lock_sessions();
    auto it = sessions->find(*id);
    if (it == sessions->end()) return call.responder->reject(kGone);
    writer = it->second.writer;
  }
  // The write may wait for the shell to read: it happens without the table lock,
  // under the session writer's own lock, so calls stay whole and in order; and on
  // the blocking pool, so a shell that stops reading cannot use up the workers
  // that every other command needs.
  platform::TaskRuntime::global().spawn_blocking(
      [writer, data = std::move(data).value(), responder = call.responder] {
        std::lock_guard lock(writer->mutex);
        if (auto w = writer->writer.write_all(data); !w) return responder->reject(w.error());
        if (auto f = writer->writer.flush(); !f) return responder->reject(f.error());
        responder->resolve(nullptr);
      });
}

void zorva_term_resize(shell::Application&, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  auto cols = shell::read_u16(call, "cols");
  if (!cols) return call.responder->reject(cols.error());
  auto rows = shell::read_u16(call, "rows");
  if (!rows) return call.responder->reject(rows.error());
  if (auto ok = check_session_access(*window, *id); !ok) return call.responder->reject(ok.error());
  {
    auto sessions = lock_sessions();
    auto it = sessions->find(*id);
    if (it == sessions->end()) return call.responder->reject(kGone);
    auto r = it->second.master.resize(std::max<std::uint16_t>(*rows, 4), std::max<std::uint16_t>(*cols, 10));
    if (!r) return call.responder->reject(r.error());
  }
  call.responder->resolve(nullptr);
}

void zorva_term_close(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  if (auto ok = check_session_access(*window, *id); !ok) return call.responder->reject(ok.error());
  std::optional<TerminalSession> session;
  {
    auto sessions = lock_sessions();
    auto it = sessions->find(*id);
    if (it != sessions->end()) {
      session.emplace(std::move(it->second));
      sessions->erase(it);
    }
  }
  if (!session) return call.responder->resolve(nullptr);
  (void)session->child.kill();
  if (session->window) {
    if (auto w = app.get_window(*session->window)) (void)w->destroy();
  }
  session.reset();
  call.responder->resolve(nullptr);
}

}  // namespace zorva
