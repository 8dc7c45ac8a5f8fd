// The ordered writer of a session: what the pages type reaches the shell whole and
// in the order the calls were queued, one write at a time. A shell that stops
// reading its input stalls only its own queue, which has a bound: past it a call is
// refused at once instead of waiting, and no thread is held per waiting call.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/pty.hpp"
#include "platform/result.hpp"
#include "platform/task_runtime.hpp"

namespace zorva {

inline constexpr const char* kInputNotRead = "La terminal no está leyendo lo que se escribe.";

class SessionInput : public std::enable_shared_from_this<SessionInput> {
 public:
  // Bytes and calls that may wait for one session's shell.
  static constexpr std::size_t kMaxWaitingBytes = 1 << 20;
  static constexpr std::size_t kMaxWaitingCalls = 4096;

  using Done = std::function<void(Result<void>)>;

  explicit SessionInput(platform::PtyWriter writer);

  // Queues the bytes behind everything queued before; `done` gets the outcome of
  // their write and flush, on the thread that wrote them. Refused at once, with
  // nothing queued, when the bound is reached (a call alone is always taken when
  // nothing waits, however long it is).
  Result<void> write(std::string bytes, Done done);

  // Bytes queued and not yet written.
  std::size_t waiting_bytes() const;

  // The session is gone: what waits, and what comes, fails with "Esa terminal ya no
  // existe." instead of waiting for a terminal that something else may hold open.
  void close() { closed_.store(true); }

 private:
  mutable std::mutex mutex_;
  std::size_t bytes_ = 0;  // queued and not yet written
  // The writes, one at a time and in order, on the blocking pool: a shell that does
  // not read holds that one thread, never one per call.
  std::shared_ptr<platform::Strand> strand_;
  std::shared_ptr<platform::PtyWriter> writer_;  // used by the strand's tasks only
  std::atomic<bool> closed_{false};
};

}  // namespace zorva
