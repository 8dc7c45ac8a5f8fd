#include "terminal/sessions.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "main/child_env.hpp"
#include "platform/utf8.hpp"
#include "shell/window.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/terminal_text.hpp"

namespace zorva {

namespace {

constexpr std::size_t kReadSize = 8192;
// What may wait for one slow page before the reader stops reading: the shell
// then blocks on its own output instead of the application growing without end.
constexpr std::size_t kMaxPageBacklog = 1 << 20;

std::atomic<std::uint32_t> g_session_counter{0};

struct SessionTableState {
  std::mutex mutex;
  SessionMap sessions;
};

SessionTableState& table() {
  static SessionTableState* t = new SessionTableState();  // lives to the end of the process
  return *t;
}

}  // namespace

SessionsGuard lock_sessions() { return SessionsGuard(table().mutex, table().sessions); }

nlohmann::json session_summary(std::uint32_t number, const TerminalSession& s) {
  return nlohmann::json{{"alive", s.alive}, {"id", number}, {"title", s.title},
                        {"window", s.window.has_value()}};
}

Result<nlohmann::json> open_session(std::string root, std::uint16_t cols, std::uint16_t rows) {
  rows = std::max<std::uint16_t>(rows, 4);
  cols = std::max<std::uint16_t>(cols, 10);
  auto pair = platform::open_pty(rows, cols);
  if (!pair) return make_error(pair.error());

  const char* env_shell = std::getenv("SHELL");
  std::string shell = env_shell && platform::is_valid_utf8(env_shell) ? env_shell : "/bin/bash";

  platform::PtyCommand cmd(shell);
  cmd.args({shell, "-l"}).current_dir(root);
  for (const auto& e : appimage_env_cleanup()) {
    if (e.value) {
      cmd.env_set(e.name, *e.value);
    } else {
      cmd.env_remove(e.name);
    }
  }
  cmd.env_set("TERM", "xterm-256color").env_set("COLORTERM", "truecolor").env_set("TERM_PROGRAM", "ZORVA");
  const char* lang = std::getenv("LANG");
  if (!lang || !platform::is_valid_utf8(lang)) cmd.env_set("LANG", "C.UTF-8");

  auto child = platform::spawn_on_pty(cmd, pair->slave);
  if (!child) return make_error(child.error());
  pair->slave.reset();  // the shell holds the only slave end now

  auto reader = pair->master.clone_reader();
  if (!reader) {
    (void)child->kill();
    return make_error(reader.error());
  }
  auto writer = pair->master.take_writer();
  if (!writer) {
    (void)child->kill();
    return make_error(writer.error());
  }

  std::uint32_t number = g_session_counter.fetch_add(1) + 1;
  std::size_t in_project = 0;
  {
    auto sessions = lock_sessions();
    for (const auto& [n, s] : *sessions) {
      if (same_folder(s.root, root)) ++in_project;
    }
  }
  TerminalSession session{
      .root = std::move(root),
      .title = session_title(shell, in_project),
      .writer = std::make_shared<SessionWriter>(std::move(writer).value()),
      .master = std::move(pair->master),
      .child = std::move(child).value(),
      .scrollback = {},
      .subscribers = {},
      .window = std::nullopt,
      .alive = true,
      .solo = false};
  nlohmann::json summary = session_summary(number, session);
  {
    auto sessions = lock_sessions();
    sessions->emplace(number, std::move(session));
  }
  std::thread(run_session_reader, std::move(reader).value(), number).detach();
  return summary;
}

void append_output(std::uint32_t number, const std::string& text) {
  std::vector<shell::Channel> slow;
  {
    auto sessions = lock_sessions();
    auto it = sessions->find(number);
    if (it == sessions->end()) return;
    TerminalSession& s = it->second;
    s.scrollback += text;
    trim_scrollback(s.scrollback);
    auto& subs = s.subscribers;
    for (auto sub = subs.begin(); sub != subs.end();) {
      if (!sub->channel.send_text(text)) {
        sub = subs.erase(sub);
        continue;
      }
      if (sub->channel.backlog() >= kMaxPageBacklog) slow.push_back(sub->channel);
      ++sub;
    }
  }
  // Outside the lock: let slow pages catch up before reading more.
  for (const auto& ch : slow) ch.wait_backlog_below(kMaxPageBacklog);
}

void run_session_reader(platform::Fd reader, std::uint32_t number) {
  Utf8Carry carry;
  std::string buf(kReadSize, '\0');
  for (;;) {
    auto n = platform::pty_read(reader, std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    std::string text = carry.push(std::string_view(buf.data(), *n));
    if (!text.empty()) append_output(number, text);
  }
  {
    auto sessions = lock_sessions();
    auto it = sessions->find(number);
    if (it != sessions->end()) {
      it->second.alive = false;
      (void)it->second.child.try_wait();
    }
  }
  append_output(number, std::string(kEndLine));
}

Result<void> check_session_access(const shell::Window& caller, std::uint32_t number) {
  if (caller.label() == "terminal-" + std::to_string(number)) return {};
  auto folder = project_root_for(caller);
  if (!folder) return make_error("Esta página no es de un proyecto de ZORVA.");
  auto sessions = lock_sessions();
  auto it = sessions->find(number);
  if (it == sessions->end()) return make_error("Esa terminal ya no existe.");
  if (!same_folder(it->second.root, *folder)) return make_error("Esa terminal es de otro proyecto.");
  return {};
}

void end_all_sessions() {
  auto sessions = lock_sessions();
  SessionMap taken;
  taken.swap(*sessions);
  for (auto& [n, s] : taken) (void)s.child.kill();
  taken.clear();
}

}  // namespace zorva
