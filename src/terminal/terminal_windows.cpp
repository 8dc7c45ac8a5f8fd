/*
 * Ties sessions to native windows whose labels are "terminal-" plus the session number. Popping
 * out reserves a window slot and an opening allowance, builds the window and marks the session
 * with its label. Docking takes that label off the session and destroys the window. The
 * window-event handler undoes marks: a destroyed window of a shared session only detaches it,
 * while a solo session is taken out and ended. Building and marking run together on the main
 * thread, where destruction events are handled too, so each mark happens either before or after a
 * window's destruction, never during it.
 */
#include "terminal/terminal_windows.hpp"

#include <charconv>

#include "platform/form.hpp"
#include "platform/utf8.hpp"
#include "shell/args.hpp"
#include "terminal/page_bounds.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/sessions.hpp"
#include "terminal/terminal_text.hpp"
#include "terminal/user_texts.hpp"

namespace zorva {

// Starts false, so until something sets it, closing "main" minimizes it rather than hiding it.
std::atomic<bool> tray_visible{false};

namespace {

constexpr std::string_view kLabelPrefix = "terminal-";

}  // namespace

std::optional<std::uint32_t> terminal_label_number(std::string_view label) {
  // substr clamps its count, so a label shorter than the prefix just compares unequal instead of
  // throwing.
  if (label.substr(0, kLabelPrefix.size()) != kLabelPrefix) return std::nullopt;
  std::string_view rest = label.substr(kLabelPrefix.size());
  // One '+' is dropped; then only digits may remain, so "terminal-+007" gives 7, while
  // "terminal-++7", "terminal-7a" and "terminal-" give none.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  // A value above 4294967295 makes from_chars report out of range, so it gives none rather than a
  // wrapped number.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

std::optional<std::string> terminal_window_root(const std::string& label) {
  auto number = terminal_label_number(label);
  if (!number) return std::nullopt;
  // The returned handle holds the session's lock; root is copied out before it is released.
  auto s = lock_session(*number);
  if (!s) return std::nullopt;
  return (*s)->root;
}

std::string terminal_window_address(std::uint32_t number, const std::string& title, bool solo) {
  return "terminal.html?" +
         platform::form_encode(
             {{"id", std::to_string(number)}, {"title", title}, {"solo", solo ? "1" : "0"}});
}

std::string terminal_window_title(const std::string& session_title, const std::string& folder) {
  // The folder's last component may not be valid UTF-8, so it is made lossy; "/home/u/proj/" gives
  // "proj", and "/" gives an empty name.
  return session_title + " \xC2\xB7 " + platform::utf8_lossy(last_component(folder));
}

Result<void> build_terminal_window(shell::Application& app, const std::string& label,
                                   std::uint32_t number, const std::string& title, bool solo) {
  auto built =
      shell::WindowBuilder(
          label, shell::WindowAddress::app_page(terminal_window_address(number, title, solo)))
          .title(title)
          .inner_size(860, 520)
          .min_inner_size(420, 240)
          .build(app);
  if (!built) return make_error(built.error());
  return {};
}

bool mark_session_window(shell::Application& app, std::uint32_t number, const std::string& label,
                         bool solo) {
  if (!app.get_window(label)) {
    // Its window is gone already: a solo terminal goes with it.
    if (solo) {
      // The session is taken out of the table first, so no other lookup finds it while it is ended
      // under its own lock.
      if (SessionRef entry = take_session(number)) end_session(*entry->lock());
    }
    return false;
  }
  auto s = lock_session(number);
  if (!s) return false;
  (*s)->window = label;
  if (solo) (*s)->solo = true;
  return true;
}

namespace {

// Builds the window and marks the session in one step on the main thread, so that
// no destruction of the window can come between the two.
Result<void> build_and_mark(shell::Application& app, const std::string& label, std::uint32_t id,
                            const std::string& title, bool solo) {
  return app.ask([&]() -> Result<void> {
    auto built = build_terminal_window(app, label, id, title, solo);
    if (!built) return built;
    (void)mark_session_window(app, id, label, solo);
    return {};
  });
}

}  // namespace

Result<void> open_solo_terminal(shell::Application& app, const std::string& folder) {
  auto summary = open_session(folder, 100, 30);
  if (!summary) return make_error(summary.error());
  const auto& id_value = (*summary)["id"];
  // A summary without an unsigned id or a string title falls back to 0 and "Terminal".
  std::uint32_t id = id_value.is_number_unsigned() ? id_value.get<std::uint32_t>() : 0;
  const auto& title_value = (*summary)["title"];
  std::string title = title_value.is_string() ? title_value.get<std::string>() : "Terminal";
  std::string label = std::string(kLabelPrefix) + std::to_string(id);
  return build_and_mark(app, label, id, terminal_window_title(title, folder), true);
}

void zorva_term_popout(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  // Access is checked before anything about the session is read or any window is touched.
  if (auto ok = check_session_access(*window, *id, server_address(app)); !ok)
    return call.responder->reject(ok.error());

  std::string title, root;
  {
    auto s = lock_session(*id);
    if (!s) return call.responder->reject(texts::kTerminalGone);
    title = (*s)->title;
    root = (*s)->root;
  }
  std::string label = std::string(kLabelPrefix) + std::to_string(*id);
  if (auto existing = app.get_window(label)) {
    // Bringing a window forward costs nothing: no bound is taken for it.
    (void)existing->focus();
    return call.responder->resolve(nullptr);
  }
  // A terminal window is a web view and a web process like a page window: it counts
  // against the same caps and takes from the same allowance of the calling page.
  const std::string party = window_party(*window);
  // The slot comes first, then the opening allowance; the slot is told the label only once the
  // window is built and marked.
  auto slot = reserve_window(app, party);
  if (!slot) return call.responder->reject(slot.error());
  if (auto allowed = take_opening(party); !allowed) return call.responder->reject(allowed.error());
  auto built = build_and_mark(app, label, *id, terminal_window_title(title, root), false);
  if (!built) return call.responder->reject(built.error());
  slot->opened(label);
  call.responder->resolve(nullptr);
}

void zorva_term_dock(shell::Application& app, shell::Invoke& call) {
  auto window = shell::read_calling_window(call);
  if (!window) return call.responder->reject(window.error());
  auto id = shell::read_u32(call, "id");
  if (!id) return call.responder->reject(id.error());
  if (auto ok = check_session_access(*window, *id, server_address(app)); !ok)
    return call.responder->reject(ok.error());
  std::optional<std::string> label;
  // The label is taken off the session under the lock, so a second dock finds none, and the window
  // is destroyed after the lock is released.
  if (auto s = lock_session(*id)) label = std::exchange((*s)->window, std::nullopt);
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
    {
      auto s = lock_session(*number);
      if (!s) return;
      // A shared session outlives its window: it loses the window label and every subscriber
      // registered under that label.
      if (!(*s)->solo) {
        (*s)->window.reset();
        std::erase_if((*s)->subscribers,
                      [&](const TerminalSubscriber& sub) { return sub.label == label; });
        return;
      }
    }
    // A solo terminal lives and dies with its window. Its flag is set and read only
    // here on the main thread, so it is still solo.
    if (SessionRef entry = take_session(*number)) end_session(*entry->lock());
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
