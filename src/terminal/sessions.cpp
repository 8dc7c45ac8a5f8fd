#include "terminal/sessions.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/child_env.hpp"
#include "platform/descriptors.hpp"
#include "platform/utf8.hpp"
#include "shell/window.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/session_input.hpp"
#include "terminal/terminal_text.hpp"
#include "terminal/user_texts.hpp"

namespace zorva {

namespace {

constexpr std::size_t kReadSize = 65536;

std::atomic<std::uint32_t> g_session_counter{0};

struct SessionTableState {
  std::mutex mutex;
  SessionMap sessions;
};

SessionTableState& table() {
  static SessionTableState* t = new SessionTableState();  // lives to the end of the process
  return *t;
}

// How often a reader whose session was taken out looks whether to stop, while a
// background job keeps the terminal open and says nothing.
constexpr int kReaderLookMs = 500;

// The places taken under the bounds, by folder: their own small lock, never held
// with the table's or a session's.
struct SlotCounts {
  std::mutex mutex;
  std::size_t total = 0;
  std::map<std::string, std::size_t> per_folder;
};

SlotCounts& slot_counts() {
  static SlotCounts* c = new SlotCounts();  // lives to the end of the process
  return *c;
}

}  // namespace

std::size_t max_sessions() {
  // Read once: the limit is raised at start, before any session.
  static const std::size_t bound = [] {
    const std::size_t limit = platform::descriptor_limit();
    const std::size_t room =
        limit > platform::kDescriptorReserve ? limit - platform::kDescriptorReserve : 0;
    return std::min(kMaxSessions, room / 4);
  }();
  return bound;
}

Result<SessionSlot> SessionSlot::take(std::string_view root) {
  std::string key = folder_key(root);
  auto& c = slot_counts();
  std::lock_guard lock(c.mutex);
  if (c.total >= max_sessions()) return make_error(kTooManySessions);
  std::size_t& mine = c.per_folder[key];
  if (mine >= kMaxSessionsPerProject) return make_error(kTooManySessionsInProject);
  // Descriptors taken elsewhere (channels, windows) count too: a session needs
  // three, and the reserve stays free whatever holds the rest.
  if (!platform::descriptors_to_spare(3)) {
    if (mine == 0) c.per_folder.erase(key);
    return make_error(kTooManySessions);
  }
  ++mine;
  ++c.total;
  return SessionSlot(std::move(key));
}

SessionSlot& SessionSlot::operator=(SessionSlot&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void SessionSlot::release() {
  if (!held_) return;
  held_ = false;
  auto& c = slot_counts();
  std::lock_guard lock(c.mutex);
  --c.total;
  auto it = c.per_folder.find(key_);
  if (it != c.per_folder.end() && --it->second == 0) c.per_folder.erase(it);
}

SessionsGuard lock_sessions() {
  return SessionsGuard(table().mutex, table().sessions);
}

SessionRef find_session(std::uint32_t number) {
  auto sessions = lock_sessions();
  auto it = sessions->find(number);
  return it == sessions->end() ? nullptr : it->second;
}

std::optional<SessionEntry::Guard> lock_session(std::uint32_t number) {
  SessionRef entry = find_session(number);  // the table's lock is let go here
  if (!entry) return std::nullopt;
  auto guard = entry->lock();
  if (guard.removed()) return std::nullopt;
  return guard;
}

SessionRef take_session(std::uint32_t number) {
  SessionRef entry;
  {
    auto sessions = lock_sessions();
    auto it = sessions->find(number);
    if (it == sessions->end()) return nullptr;
    entry = std::move(it->second);
    sessions->erase(it);
  }
  auto guard = entry->lock();
  guard.mark_removed();
  return entry;
}

std::vector<std::pair<std::uint32_t, SessionRef>> all_sessions() {
  auto sessions = lock_sessions();
  return {sessions->begin(), sessions->end()};
}

nlohmann::json session_summary(std::uint32_t number, const TerminalSession& s) {
  return nlohmann::json{
      {"alive", s.alive}, {"id", number}, {"title", s.title}, {"window", s.window.has_value()}};
}

Result<nlohmann::json> open_session(std::string root, std::uint16_t cols, std::uint16_t rows) {
  rows = std::max<std::uint16_t>(rows, 4);
  cols = std::max<std::uint16_t>(cols, 10);
  auto slot = SessionSlot::take(root);
  if (!slot) return make_error(slot.error());
  auto pair = platform::open_pty(rows, cols);
  if (!pair) return make_error(pair.error());

  const char* env_shell = std::getenv("SHELL");
  std::string shell = env_shell && platform::is_valid_utf8(env_shell) ? env_shell : "/bin/bash";

  platform::PtyCommand cmd(shell);
  cmd.args({shell, "-l"}).current_dir(root);
  for (const auto& e : platform::appimage_env_cleanup()) {
    if (e.value) {
      cmd.env_set(e.name, *e.value);
    } else {
      cmd.env_remove(e.name);
    }
  }
  cmd.env_set("TERM", "xterm-256color")
      .env_set("COLORTERM", "truecolor")
      .env_set("TERM_PROGRAM", "ZORVA");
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
  // Roots never change after opening, but are read under each session's own lock,
  // one at a time, after the table's lock is let go.
  for (const auto& [n, entry] : all_sessions()) {
    auto s = entry->lock();
    if (!s.removed() && same_folder(s->root, root)) ++in_project;
  }
  TerminalSession session{.root = std::move(root),
                          .title = session_title(shell, in_project),
                          .input = std::make_shared<SessionInput>(std::move(writer).value()),
                          .master = std::move(pair->master),
                          .child = std::move(child).value(),
                          .scrollback = {},
                          .subscribers = {},
                          .window = std::nullopt,
                          .alive = true,
                          .solo = false,
                          .slot = std::move(slot).value()};
  nlohmann::json summary = session_summary(number, session);
  {
    auto sessions = lock_sessions();
    sessions->emplace(number, std::make_shared<SessionEntry>(std::move(session)));
  }
  std::thread(run_session_reader, std::move(reader).value(), number).detach();
  return summary;
}

void append_output(const SessionRef& entry, std::shared_ptr<const std::string> text) {
  std::vector<shell::Channel> slow;
  {
    auto s = entry->lock();
    if (s.removed()) return;
    s->scrollback.append(*text);
    // Every subscriber, in list order, is handed the same buffer: no copy per page.
    auto& subs = s->subscribers;
    for (auto sub = subs.begin(); sub != subs.end();) {
      if (!sub->channel.send_shared_text(text)) {
        sub = subs.erase(sub);  // its page is gone
        continue;
      }
      if (sub->channel.backlog() >= kMaxPageBacklog) slow.push_back(sub->channel);
      ++sub;
    }
  }
  if (slow.empty()) return;
  // Outside the lock: let slow pages catch up before reading more, so the shell
  // waits on its own output instead of memory growing without end. A page that
  // stays that far behind for the whole grace (its script hangs, say) is dropped as
  // if its send had failed, so that it stalls the others no longer; what it was
  // already handed still reaches it, what waits is let go at once, and the page is
  // told, after those, so that it attaches again and gets the replay.
  auto deadline = std::chrono::steady_clock::now() + kSlowPageGrace;
  std::vector<shell::Channel> stuck;
  for (const auto& ch : slow) {
    if (!ch.wait_backlog_below(kMaxPageBacklog, deadline)) stuck.push_back(ch);
  }
  if (stuck.empty()) return;
  for (const auto& ch : stuck) ch.drop();
  auto s = entry->lock();
  std::erase_if(s->subscribers, [&](const TerminalSubscriber& sub) {
    return std::any_of(stuck.begin(), stuck.end(),
                       [&](const shell::Channel& ch) { return ch.same_as(sub.channel); });
  });
}

void append_output(std::uint32_t number, const std::string& text) {
  if (auto entry = find_session(number)) {
    // Pages are handed the text as checked UTF-8: text from elsewhere is mended first.
    append_output(entry, std::make_shared<const std::string>(
                             platform::is_valid_utf8(text) ? text : platform::utf8_lossy(text)));
  }
}

void run_session_reader(platform::Fd reader, std::uint32_t number) {
  // The session was inserted before this thread started; should it be gone
  // already, it was ended, and its output goes to nobody.
  SessionRef entry = find_session(number);
  if (!entry) return;
  Utf8Carry carry;
  std::string buf(kReadSize, '\0');
  for (;;) {
    auto n = platform::pty_read(reader, std::span<char>(buf.data(), buf.size()),
                                entry->stop_reading(), kReaderLookMs);
    if (!n || *n == 0) break;
    std::string text = carry.push(std::string_view(buf.data(), *n));
    if (!text.empty()) append_output(entry, std::make_shared<const std::string>(std::move(text)));
  }
  {
    auto s = entry->lock();
    if (!s.removed()) {
      s->alive = false;
      (void)s->child.try_wait();
    }
  }
  append_output(entry, std::make_shared<const std::string>(kEndLine));
}

bool is_own_terminal_window(std::string_view label, std::uint32_t number) {
  constexpr std::string_view kPrefix = "terminal-";
  return label.starts_with(kPrefix) && label.substr(kPrefix.size()) == std::to_string(number);
}

Result<void> check_session_access(const shell::Window& caller, std::uint32_t number,
                                  const std::optional<platform::Url>& server) {
  return check_session_access(caller.label(), number,
                              [&] { return project_root_for(caller, server); });
}

Result<void> check_session_access(std::string_view label, std::uint32_t number,
                                  const std::function<std::optional<std::string>()>& page_folder) {
  if (is_own_terminal_window(label, number)) return {};
  auto folder = page_folder();
  if (!folder) return make_error(texts::kNotAProject);
  auto s = lock_session(number);
  if (!s) return make_error(texts::kTerminalGone);
  if (!same_folder((*s)->root, *folder)) return make_error("Esa terminal es de otro proyecto.");
  return {};
}

void end_all_sessions() {
  SessionMap taken;
  {
    auto sessions = lock_sessions();
    taken.swap(*sessions);
  }
  // Every shell is hung up at once, each on a thread of its own and with no
  // lock held; the exit goes on once each has ended or been sent the kill
  // signal, so no shell that ignores the hang-up outlives us.
  struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  for (auto& [n, entry] : taken) {
    auto s = entry->lock();
    s.mark_removed();
    {
      std::lock_guard lock(pending->mutex);
      ++pending->left;
    }
    end_session(*s, [pending] {
      std::lock_guard lock(pending->mutex);
      --pending->left;
      pending->changed.notify_all();
    });
  }
  {
    // The kills take about 200 ms; the bound only guards against a pool that
    // cannot start a thread.
    std::unique_lock lock(pending->mutex);
    pending->changed.wait_for(lock, std::chrono::seconds(5), [&] { return pending->left == 0; });
  }
  taken.clear();
}

void end_session(TerminalSession& s, std::function<void()> killed) {
  // The hang-up and the looks before the kill run elsewhere: the caller may be
  // the main loop or hold this session's lock.
  platform::kill_in_background(std::move(s.child), std::move(killed));
  // The reader thread may hold the entry a moment longer, until it sees the end of
  // the output: what the record owns goes now.
  platform::PtyMaster master = std::move(s.master);
  if (s.input) s.input->close();
  s.input.reset();
  s.subscribers.clear();
  s.scrollback = Scrollback();
  s.slot.reset();
}

}  // namespace zorva
