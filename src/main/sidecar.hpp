// Sidecar: the application's record of the companion server process. Two fields,
// each behind its own lock, never held together.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/fd.hpp"

namespace zorva {

class Sidecar {
 public:
  // The write end of the server's standard input: held for the life of the
  // process and never written, so the server sees the end of its input only
  // when we are gone.
  void store_input(platform::Fd fd) {
    std::lock_guard lock(input_mutex_);
    input_ = std::move(fd);
  }

  void store_child(platform::Child child) {
    std::lock_guard lock(child_mutex_);
    child_.emplace(std::move(child));
  }

  // Runs fn with the child slot locked for the whole call; fn may take the
  // child out.
  template <class F>
  void with_child(F&& fn) {
    std::lock_guard lock(child_mutex_);
    fn(child_);
  }

  // Collects the server once it has exited, so that a server that dies while
  // we run does not stay a zombie. Waits without the lock (the stop at exit
  // needs it), then collects under it; the status stays in the record, which
  // tells the stop that the pid is no longer ours to signal. When the stop
  // has taken the child out meanwhile, there is nothing left to do.
  void collect_child_when_exited() {
    pid_t pid = -1;
    with_child([&](std::optional<platform::Child>& slot) {
      if (slot && !slot->collected()) pid = slot->pid();
    });
    if (pid <= 0 || !platform::wait_until_exited(pid)) return;
    with_child([&](std::optional<platform::Child>& slot) {
      if (slot && slot->pid() == pid) (void)slot->try_wait();
    });
  }

  bool has_input() {
    std::lock_guard lock(input_mutex_);
    return input_.valid();
  }

 private:
  std::mutex input_mutex_;
  platform::Fd input_;
  std::mutex child_mutex_;
  std::optional<platform::Child> child_;
};

}  // namespace zorva
