// Sidecar: the application's record of the companion server process. Two fields,
// each behind its own lock, never held together.
#pragma once

#include <unistd.h>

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
    // The server leads a process group of its own (started so): the stop ends the
    // whole group, so nothing it started outlives us. A child in our own group
    // (tests start such) is stopped alone.
    const pid_t pid = child.pid();
    group_ = pid > 0 && ::getpgid(pid) == pid && pid != ::getpgrp() ? pid : 0;
    child_.emplace(std::move(child));
  }

  // Runs fn with the child slot locked for the whole call; fn may take the
  // child out.
  template <class F>
  void with_child(F&& fn) {
    std::lock_guard lock(child_mutex_);
    fn(child_);
  }

  // The process group the server leads; 0 when it leads none of its own.
  pid_t server_group() {
    std::lock_guard lock(child_mutex_);
    return group_;
  }

  // Collects the server when it has exited (called once its exit is noticed),
  // so that it never stays a zombie while we run. The status stays in the
  // record, which tells the stop that the pid is no longer ours to signal.
  void collect_child() {
    with_child([](std::optional<platform::Child>& slot) {
      if (slot) (void)slot->try_wait();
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
  pid_t group_ = 0;
};

}  // namespace zorva
