#include "main/command_dispatch.hpp"

#include "main/window_commands.hpp"
#include "terminal/outside_terminal.hpp"
#include "terminal/session_commands.hpp"
#include "terminal/terminal_windows.hpp"

#include <memory>

#include "platform/task_runtime.hpp"
#include "shell/application.hpp"
#include "shell/args.hpp"
#include "terminal/terminal_look.hpp"

namespace zorva {

namespace {

void term_look_set(shell::Application&, shell::Invoke& call) {
  auto look = shell::read_any(call, "look");
  if (!look) return call.responder->reject(look.error());
  auto stored = terminal_look().set(std::move(look).value());
  if (!stored) return call.responder->reject(stored.error());
  call.responder->resolve(nullptr);
}

void term_look_get(shell::Application&, shell::Invoke& call) {
  call.responder->resolve(terminal_look().get());
}

const CommandRow kCommands[] = {
    {"zorva_open", {{"url", "text"}, {"fresh", "boolean"}}, Runs::Task, zorva_open},
    {"zorva_open_conversation", {{"chat", "text"}}, Runs::Task, zorva_open_conversation},
    {"zorva_conversation_beside", {{"chat", "text"}}, Runs::Task, zorva_conversation_beside},
    {"zorva_window_scheme", {{"scheme", "text"}}, Runs::Task, zorva_window_scheme},
    {"zorva_term_open", {{"cols", "u16"}, {"rows", "u16"}}, Runs::Task, zorva_term_open},
    {"zorva_term_list", {}, Runs::Task, zorva_term_list},
    {"zorva_term_attach", {{"id", "u32"}, {"channel", "page channel"}}, Runs::Task, zorva_term_attach},
    {"zorva_term_input", {{"id", "u32"}, {"data", "text"}}, Runs::Task, zorva_term_input},
    {"zorva_term_resize", {{"id", "u32"}, {"cols", "u16"}, {"rows", "u16"}}, Runs::Task, zorva_term_resize},
    {"zorva_term_close", {{"id", "u32"}}, Runs::Task, zorva_term_close},
    {"zorva_term_popout", {{"id", "u32"}}, Runs::Task, zorva_term_popout},
    {"zorva_term_dock", {{"id", "u32"}}, Runs::Task, zorva_term_dock},
    {"zorva_term_look_set", {{"look", "any JSON value"}}, Runs::Task, term_look_set},
    {"zorva_term_look_get", {}, Runs::Task, term_look_get},
    {"zorva_term_outside", {}, Runs::Task, zorva_term_outside},
    {"zorva_term_outside_name", {}, Runs::Task, zorva_term_outside_name},
};

}  // namespace

std::span<const CommandRow> command_dispatch() { return kCommands; }

bool is_browser_panel_label(std::string_view label) {
  return label.size() >= 8 && label.substr(0, 8) == "browser-";
}

bool refuse_browser_invokes(shell::Application& app, shell::Invoke& call,
                            bool (*inner)(shell::Application&, shell::Invoke&)) {
  if (is_browser_panel_label(call.webview_label)) {
    call.responder->reject("Esta página no es de ZORVA.");
    return true;
  }
  return inner(app, call);
}

bool dispatch_command(shell::Application& app, shell::Invoke& call) {
  for (const auto& row : kCommands) {
    if (row.name != call.command) continue;
    if (row.runs == Runs::AtOnce) {
      row.body(app, call);
      return true;
    }
    // The whole call moves into the task; nothing waits for it.
    auto owned = std::make_shared<shell::Invoke>(std::move(call));
    platform::TaskRuntime::global().spawn(
        [&app, owned, body = row.body] { body(app, *owned); });
    return true;
  }
  return false;
}

bool handle_command(shell::Application& app, shell::Invoke& call) {
  return refuse_browser_invokes(app, call, dispatch_command);
}

}  // namespace zorva
