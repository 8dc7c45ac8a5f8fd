// Terminal sessions: login shells on pseudo-terminals, numbered, titled and kept
// in one process-wide table. One reader thread per session turns the shell's
// output into text, keeps the newest 256 KiB as scrollback and hands each piece
// to the pages subscribed to the session.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/pty.hpp"
#include "platform/result.hpp"
#include "shell/channel.hpp"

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

// The writing side of a session, shared with the input command so that a write
// that waits for the shell never holds the table lock. Its own lock keeps each
// call's bytes whole and in the order the calls reach it.
struct SessionWriter {
  explicit SessionWriter(platform::PtyWriter w) : writer(std::move(w)) {}
  std::mutex mutex;
  platform::PtyWriter writer;
};

struct TerminalSession {
  std::string root;
  std::string title;
  std::shared_ptr<SessionWriter> writer;
  platform::PtyMaster master;
  platform::PtyChild child;
  std::string scrollback;
  std::vector<TerminalSubscriber> subscribers;
  std::optional<std::string> window;
  bool alive = true;
  bool solo = false;
};

using SessionMap = std::map<std::uint32_t, TerminalSession>;

// Exclusive access to the table for as long as the guard lives.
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

// The JSON that describes a session to a page.
nlohmann::json session_summary(std::uint32_t number, const TerminalSession& session);

// Opens a session in the folder; the page's size, at least 10 columns by 4 rows.
Result<nlohmann::json> open_session(std::string root, std::uint16_t cols, std::uint16_t rows);

// Body of a session's reader thread.
void run_session_reader(platform::Fd reader, std::uint32_t number);

// Adds a piece of output to a session and sends it to its subscribers.
void append_output(std::uint32_t number, const std::string& text);

// Whether the calling page may act on the session.
Result<void> check_session_access(const shell::Window& caller, std::uint32_t number);

// Ends every session: kills its shell and releases it (at the final exit).
void end_all_sessions();

}  // namespace zorva
