#include "main/command_dispatch.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "main/browser_panel.hpp"
#include "main/notifications.hpp"
#include "main/window_commands.hpp"
#include "platform/task_runtime.hpp"
#include "platform/url.hpp"
#include "shell/application.hpp"
#include "shell/args.hpp"
#include "shell/channel.hpp"
#include "shell/window.hpp"
#include "terminal/outside_terminal.hpp"
#include "terminal/session_commands.hpp"
#include "terminal/session_input.hpp"
#include "terminal/terminal_look.hpp"
#include "terminal/terminal_windows.hpp"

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
    {"zorva_notify", {{"title", "text"}, {"body", "text"}}, Runs::AtOnce, zorva_notify},
    {"zorva_notify_settings", {}, Runs::AtOnce, zorva_notify_settings},
    // Both only join the running probe (or start one on the blocking pool), so they
    // answer from the main thread: a page asking thousands at once is never refused
    // by its gate, and every question gets "granted" or "denied".
    {"zorva_notify_permission", {}, Runs::AtOnce, zorva_notify_permission},
    {"zorva_notify_request", {}, Runs::AtOnce, zorva_notify_request},
    {"zorva_term_open", {{"cols", "u16"}, {"rows", "u16"}}, Runs::Task, zorva_term_open},
    {"zorva_term_list", {}, Runs::Task, zorva_term_list},
    {"zorva_term_attach",
     {{"id", "u32"}, {"channel", "page channel"}},
     Runs::Task,
     zorva_term_attach},
    {"zorva_term_input", {{"id", "u32"}, {"data", "text"}}, Runs::PageOrder, zorva_term_input},
    {"zorva_term_resize",
     {{"id", "u32"}, {"cols", "u16"}, {"rows", "u16"}},
     Runs::PageOrder,
     zorva_term_resize},
    {"zorva_term_close", {{"id", "u32"}}, Runs::Task, zorva_term_close},
    {"zorva_term_popout", {{"id", "u32"}}, Runs::Task, zorva_term_popout},
    {"zorva_term_dock", {{"id", "u32"}}, Runs::Task, zorva_term_dock},
    {"zorva_term_look_set", {{"look", "any JSON value"}}, Runs::Task, term_look_set},
    {"zorva_term_look_get", {}, Runs::Task, term_look_get},
    {"zorva_term_outside", {}, Runs::Task, zorva_term_outside},
    {"zorva_term_outside_name", {}, Runs::Task, zorva_term_outside_name},
    {"zorva_browser_watch", {{"channel", "page channel"}}, Runs::Task, zorva_browser_watch},
    {"zorva_browser_open",
     {{"tab", "text"},
      {"url", "optional text"},
      {"x", "number"},
      {"y", "number"},
      {"width", "number"},
      {"height", "number"}},
     Runs::Task,
     zorva_browser_open},
    {"zorva_browser_bounds",
     {{"tab", "text"}, {"x", "number"}, {"y", "number"}, {"width", "number"}, {"height", "number"}},
     Runs::Task,
     zorva_browser_bounds},
    {"zorva_browser_hide", {}, Runs::Task, zorva_browser_hide},
    {"zorva_browser_close", {{"tab", "text"}}, Runs::Task, zorva_browser_close},
    {"zorva_browser_go", {{"tab", "text"}, {"action", "text"}}, Runs::Task, zorva_browser_go},
    {"zorva_browser_snapshot", {{"tab", "text"}}, Runs::Task, zorva_browser_snapshot},
    {"zorva_browser_read", {{"tab", "text"}, {"what", "text"}}, Runs::Task, zorva_browser_read},
};

// "scheme://host:port" of an address with a host.
std::optional<std::string> origin_text(const std::string& address) {
  auto url = platform::Url::parse(address);
  if (!url || !url->host()) return std::nullopt;
  auto port = url->port_or_known_default();
  return url->scheme() + "://" + *url->host() + ":" + (port ? std::to_string(*port) : "");
}

// The calls of the pages, entered on the main thread as each call arrives: those
// that must run in the order a web view made them go through its strand; the
// others through the gate of the page's origin (across all its windows), so that
// one party has at most a few on the command workers at a time and a bounded
// number waiting. A task that waits on the companion server steps out of its gate
// and off its worker while it waits (platform::BlockingWait), so a slow room list
// holds neither the page's other calls nor anybody else's.
class PageQueues {
 public:
  static constexpr std::size_t kMaxWaiting = 4096;

  // How many tasks of one origin run at once: half the command workers, so that
  // one origin's calls never take every worker, and at least two, so that a
  // page's calls do not wait one behind the other (there are four workers at
  // least, see platform::kMinCommandWorkers).
  static std::size_t running_per_origin(std::size_t workers) {
    return std::max<std::size_t>(2, workers / 2);
  }

  std::shared_ptr<platform::Strand> ordered(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto& strand = lanes(label).ordered;
    if (!strand) strand = platform::TaskRuntime::global().make_strand(kMaxWaiting);
    return strand;
  }

  // The origin of `address`, which the web view `label` shows; parsed once per
  // address a view shows, not once per call.
  std::string party_of(const std::string& label, const std::string& address) {
    std::lock_guard lock(mutex_);
    auto& lane = lanes(label);
    if (lane.party.empty() || lane.address != address) {
      lane.address = address;
      lane.party = origin_text(address).value_or(label);
    }
    return lane.party;
  }

  std::shared_ptr<platform::TaskGate> tasks(const std::string& party) {
    std::lock_guard lock(mutex_);
    auto& gate = lanes(party).tasks;
    if (!gate) {
      auto& runtime = platform::TaskRuntime::global();
      gate = runtime.make_gate(running_per_origin(runtime.worker_count()), kMaxWaitingTasks);
    }
    return gate;
  }

 private:
  struct Lanes {
    std::shared_ptr<platform::Strand> ordered;
    std::shared_ptr<platform::TaskGate> tasks;
    std::string address, party;  // of a web view: the page on show and its origin
    bool unused() const {
      return (!ordered || (ordered.use_count() == 1 && ordered->idle())) &&
             (!tasks || (tasks.use_count() == 1 && tasks->idle()));
    }
  };
  static constexpr std::size_t kSweepAbove = 64;
  // Strands by web view label, gates by origin: the two keys never meet (an
  // origin holds "://").
  Lanes& lanes(const std::string& key) {
    if (lanes_.size() > kSweepAbove && !lanes_.contains(key)) sweep();
    return lanes_[key];
  }
  // Forgets the lanes that have nothing queued; labels and origins come and go.
  void sweep() {
    std::erase_if(lanes_, [](const auto& kv) { return kv.second.unused(); });
  }
  std::mutex mutex_;
  std::map<std::string, Lanes> lanes_;
};

PageQueues& page_queues() {
  static PageQueues* q = new PageQueues();  // lives to the end of the process
  return *q;
}

// The party a call's bounds are kept for: the origin of the page on show in the
// calling web view, whichever window holds it. A page without one (no host, or
// gone) is a party of its own. Main thread only (the web view's state lives there).
std::string calling_party(const shell::Invoke& call) {
  if (call.page) {
    if (auto view = call.page->window.lock()) {
      return page_queues().party_of(call.webview_label, view->committed_uri);
    }
  }
  return call.webview_label;
}

}  // namespace

std::span<const CommandRow> command_dispatch() {
  return kCommands;
}

shell::ArgumentBound command_argument_bound(std::string_view command) {
  // Typed input and pastes are text of any length up to the shell's own limit,
  // but a few values; a look is a few dozen values (its compact form is at most
  // 4 KiB); a notification is a title and a body of up to what the desktop is sent;
  // an address is as long as the window and browser-panel commands take; every
  // other command takes a handful of short values.
  if (command == "zorva_term_input") return {shell::kMaxBodyBytes, kFewValues};
  if (command == "zorva_term_look_set") return {kLookBodyBytes, kLookValues};
  if (command == "zorva_notify") {
    return {2 * json_text_bytes(kMaxNotificationTextBytes) + kArgumentFrame, kFewValues};
  }
  if (command == "zorva_open" || command == "zorva_browser_open") {
    return {json_text_bytes(kMaxAddressBytes) + kSmallBodyBytes, kFewValues};
  }
  return {kSmallBodyBytes, kFewValues};
}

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
    auto task = [&app, owned, body = row.body] { body(app, *owned); };
    if (row.runs == Runs::Task) {
      if (!page_queues().tasks(calling_party(*owned))->post(std::move(task))) {
        owned->responder->reject(kTooManyCalls);
      }
    } else if (!page_queues().ordered(owned->webview_label)->post(std::move(task))) {
      owned->responder->reject(kInputNotRead);
    }
    return true;
  }
  return false;
}

bool handle_command(shell::Application& app, shell::Invoke& call) {
  return refuse_browser_invokes(app, call, dispatch_command);
}

}  // namespace zorva
