#include "terminal/terminal_windows.hpp"

#include <charconv>

#include "platform/form.hpp"
#include "platform/utf8.hpp"
#include "shell/args.hpp"
#include "terminal/sessions.hpp"
#include "terminal/terminal_text.hpp"

namespace zorva {

std::atomic<bool> tray_visible{false};

namespace {

constexpr std::string_view kLabelPrefix = "terminal-";

}  // namespace

std::optional<std::uint32_t> terminal_label_number(std::string_view label) {
  if (label.substr(0, kLabelPrefix.size()) != kLabelPrefix) return std::nullopt;
  std::string_view rest = label.substr(kLabelPrefix.size());
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

std::optional<std::string> terminal_window_root(const std::string& label) {
  auto number = terminal_label_number(label);
  if (!number) return std::nullopt;
  auto sessions = lock_sessions();
  auto it = sessions->find(*number);
  if (it == sessions->end()) return std::nullopt;
  return it->second.root;
}

std::string terminal_window_address(std::uint32_t number, const std::string& title, bool solo) {
  return "terminal.html?" + platform::form_encode({{"id", std::to_string(number)},
                                                   {"title", title},
                                                   {"solo", solo ? "1" : "0"}});
}

std::string terminal_window_title(const std::string& session_title, const std::string& folder) {
  return session_title + " \xC2\xB7 " + platform::utf8_lossy(last_component(folder));
}

Result<void> build_terminal_window(shell::Application& app, const std::string& label,
                                   std::uint32_t number, const std::string& title, bool solo) {
  auto built = shell::WindowBuilder(label, shell::WindowAddress::app_page(
                                               terminal_window_address(number, title, solo)))
                   .title(title)
                   .inner_size(860, 520)
                   .min_inner_size(420, 240)
                   .build(app);
  if (!built) return make_error(built.error());
  return {};
}

Result<void> open_solo_terminal(shell::Application& app, const std::string& folder) {
  auto summary = open_session(folder, 100, 30);
  if (!summary) return make_error(summary.error());
  const auto& id_value = (*summary)["id"];
  std::uint32_t id = id_value.is_number_unsigned() ? id_value.get<std::uint32_t>() : 0;
  const auto& title_value = (*summary)["title"];
  std::string title = title_value.is_string() ? title_value.get<std::string>() : "Terminal";
  std::string label = std::string(kLabelPrefix) + std::to_string(id);
  auto built = build_terminal_window(app, label, id, terminal_window_title(title, folder), true);
  if (!built) return built;
  auto sessions = lock_sessions();
  auto it = sessions->find(id);
  if (it != sessions->end()) {
    it->second.window = label;
    it->second.solo = true;
  }
  return {};
}

void zorva_term_popout(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  if (auto ok = check_session_access(*window, *id); !ok) return call.responder->reject(ok.error());

  std::string title, root;
  {
    auto sessions = lock_sessions();
    auto it = sessions->find(*id);
    if (it == sessions->end()) return call.responder->reject("Esa terminal ya no existe.");
    title = it->second.title;
    root = it->second.root;
  }
  std::string label = std::string(kLabelPrefix) + std::to_string(*id);
  if (auto existing = app.get_window(label)) {
    (void)existing->focus();
    return call.responder->resolve(nullptr);
  }
  auto built = build_terminal_window(app, label, *id, terminal_window_title(title, root), false);
  if (!built) return call.responder->reject(built.error());
  {
    auto sessions = lock_sessions();
    auto it = sessions->find(*id);
    if (it != sessions->end()) it->second.window = label;
  }
  call.responder->resolve(nullptr);
}

void zorva_term_dock(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  if (auto ok = check_session_access(*window, *id); !ok) return call.responder->reject(ok.error());
  std::optional<std::string> label;
  {
    auto sessions = lock_sessions();
    auto it = sessions->find(*id);
    if (it != sessions->end()) label = std::exchange(it->second.window, std::nullopt);
  }
  if (label) {
    if (auto w = app.get_window(*label)) (void)w->destroy();
  }
  call.responder->resolve(nullptr);
}

void handle_window_event(shell::Application&, shell::WindowEvent& event) {
  const std::string& label = event.window.label();
  if (event.kind == shell::WindowEventKind::Destroyed) {
    auto number = terminal_label_number(label);
    if (!number) return;
    auto sessions = lock_sessions();
    auto it = sessions->find(*number);
    if (it == sessions->end()) return;
    if (it->second.solo) {
      // A solo terminal lives and dies with its window.
      TerminalSession session = std::move(it->second);
      sessions->erase(it);
      (void)session.child.kill();
      return;
    }
    it->second.window.reset();
    std::erase_if(it->second.subscribers,
                  [&](const TerminalSubscriber& s) { return s.label == label; });
    return;
  }
  if (event.kind == shell::WindowEventKind::CloseRequested && label == "main") {
    // The main window is never closed by the user: it steps aside instead.
    event.prevent_close();
    if (tray_visible.load()) {
      (void)event.window.hide();
    } else {
      (void)event.window.minimize();
    }
  }
}

}  // namespace zorva
