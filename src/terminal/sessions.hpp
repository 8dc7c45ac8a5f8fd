// Terminal sessions: login shells on pseudo-terminals, numbered, titled and kept
// in one process-wide table. One reader thread per session turns the shell's
// output into text, keeps the newest 256 KiB as scrollback and hands each piece
// to the pages subscribed to the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/pty.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"
#include "shell/channel.hpp"
#include "terminal/terminal_text.hpp"

namespace zorva {
namespace shell {
class Window;
}

// The end line: what a session's output ends with once its shell has gone.
inline constexpr std::string_view kEndLine = "\r\n\x1b[2m[La terminal terminó]\x1b[0m\r\n";

struct TerminalSubscriber {
  std::string label;  // the subscribing web view
  shell::Channel channel;
};

class SessionInput;

// A session's place under the bounds on sessions (in all and per project): taken
// before its terminal is opened, given back when the session is ended.
class SessionSlot {
 public:
  // The place for a session in that folder, or the Spanish refusal past a bound.
  static Result<SessionSlot> take(std::string_view root);
  SessionSlot(SessionSlot&& other) noexcept : key_(std::move(other.key_)), held_(other.held_) {
    other.held_ = false;
  }
  SessionSlot& operator=(SessionSlot&& other) noexcept;
  ~SessionSlot() { release(); }
  void release();

 private:
  explicit SessionSlot(std::string key) : key_(std::move(key)), held_(true) {}
  std::string key_;
  bool held_ = false;
};

// The bounds. Each session holds three descriptors (the master and its reader and
// writer copies), a reader thread and a shell: in all, a quarter of what the
// descriptor limit leaves beside the reserve, and never more than 256; one project,
// at most 64, so that one page cannot take every session.
inline constexpr std::size_t kMaxSessions = 256;
inline constexpr std::size_t kMaxSessionsPerProject = 64;
std::size_t max_sessions();
inline constexpr const char* kTooManySessions =
    "Hay demasiadas terminales abiertas; cierra alguna antes de abrir otra.";
inline constexpr const char* kTooManySessionsInProject =
    "Este proyecto tiene demasiadas terminales abiertas; cierra alguna antes de abrir otra.";

struct TerminalSession {
  std::string root;
  std::string title;
  // What pages type goes to the writer through this ordered queue, so that a write
  // that waits for the shell holds no lock and stalls nothing but this session.
  std::shared_ptr<SessionInput> input;
  platform::PtyMaster master;
  platform::PtyChild child;
  Scrollback scrollback;
  std::vector<TerminalSubscriber> subscribers;
  std::optional<std::string> window;
  bool alive = true;
  bool solo = false;
  std::optional<SessionSlot> slot;
};

// One session behind its own lock. The table's lock is held only to find, add or
// take out entries; a session's fields are read and written under the session's
// lock, which is never taken while the table's is held (nor the other way round).
class SessionEntry {
 public:
  explicit SessionEntry(TerminalSession s) : session_(std::move(s)) {}

  class Guard {
   public:
    explicit Guard(SessionEntry& e) : lock_(e.mutex_), entry_(&e) {}
    TerminalSession& operator*() { return entry_->session_; }
    TerminalSession* operator->() { return &entry_->session_; }
    // Taken out of the table: what still holds the entry must leave it alone.
    bool removed() const { return entry_->removed_; }
    void mark_removed() {
      entry_->removed_ = true;
      entry_->stop_reading_.store(true, std::memory_order_release);
    }

   private:
    std::unique_lock<std::mutex> lock_;
    SessionEntry* entry_;
  };
  Guard lock() { return Guard(*this); }
  // Set once the session is taken out: its reader stops even when a background job
  // still holds the terminal open.
  const std::atomic<bool>& stop_reading() const { return stop_reading_; }

 private:
  std::atomic<bool> stop_reading_{false};
  std::mutex mutex_;
  TerminalSession session_;
  bool removed_ = false;
};

using SessionRef = std::shared_ptr<SessionEntry>;
using SessionMap = std::map<std::uint32_t, SessionRef>;

// Exclusive access to the table for as long as the guard lives: look-ups,
// insertion and removal only.
class SessionsGuard {
 public:
  SessionsGuard(std::mutex& m, SessionMap& map) : lock_(m), map_(map) {}
  SessionMap& operator*() { return map_; }
  SessionMap* operator->() { return &map_; }

 private:
  std::unique_lock<std::mutex> lock_;
  SessionMap& map_;
};

SessionsGuard lock_sessions();

// The session with that number, found under the table's lock, which is let go
// before the answer is returned; null when there is none.
SessionRef find_session(std::uint32_t number);

// The session locked, or nothing when there is none (or it was just taken out).
std::optional<SessionEntry::Guard> lock_session(std::uint32_t number);

// Takes the session out of the table and marks it removed; null when there was none.
// The caller ends its shell and lets the record go.
SessionRef take_session(std::uint32_t number);

// Every session, by number (a copy of the table's entries, taken under its lock).
std::vector<std::pair<std::uint32_t, SessionRef>> all_sessions();

// What may wait for one page before the reader stops reading, and how long the
// reader waits for a page that stays that far behind before it drops it.
inline constexpr std::size_t kMaxPageBacklog = 1 << 20;
inline constexpr std::chrono::milliseconds kSlowPageGrace{2000};

// The JSON that describes a session to a page.
nlohmann::json session_summary(std::uint32_t number, const TerminalSession& session);

// Opens a session in the folder; the page's size, at least 10 columns by 4 rows.
Result<nlohmann::json> open_session(std::string root, std::uint16_t cols, std::uint16_t rows);

// Body of a session's reader thread.
void run_session_reader(platform::Fd reader, std::uint32_t number);

// Adds a piece of output to a session and sends it to its subscribers; pages
// that fall too far behind are waited for, and dropped when they stay behind.
void append_output(std::uint32_t number, const std::string& text);
void append_output(const SessionRef& session, std::shared_ptr<const std::string> text);

// Whether the calling page may act on the session.
Result<void> check_session_access(const shell::Window& caller, std::uint32_t number,
                                  const std::optional<platform::Url>& server);
// The same rule for a web view's label and its page's project folder, which is
// looked up only when the label alone does not decide.
Result<void> check_session_access(std::string_view label, std::uint32_t number,
                                  const std::function<std::optional<std::string>()>& page_folder);
// The part of that rule that rests on the label alone: a session's own terminal
// window ("terminal-" and the number, exactly) may always act on it.
bool is_own_terminal_window(std::string_view label, std::uint32_t number);

// Ends every session: kills its shell and releases it (at the final exit). The
// shells are killed side by side, with no lock held; it returns once each has
// ended or been sent the kill signal.
void end_all_sessions();

// Starts the kill of a session's shell on the blocking pool (an error is
// ignored; `killed`, when given, runs there once it has ended or been sent the
// kill signal) and releases what its record holds: writer, master end,
// scrollback, subscribers. For a session taken out; returns at once.
void end_session(TerminalSession& session, std::function<void()> killed = {});

}  // namespace zorva
