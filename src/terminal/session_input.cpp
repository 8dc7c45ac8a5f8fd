#include "terminal/session_input.hpp"

#include "platform/task_runtime.hpp"

namespace zorva {

Result<void> SessionInput::write(std::string bytes, Done done) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxWaitingCalls ||
        (bytes_ > 0 && bytes_ + bytes.size() > kMaxWaitingBytes)) {
      return make_error(kInputNotRead);
    }
    bytes_ += bytes.size();
    queue_.push_back({std::move(bytes), std::move(done)});
    if (!draining_) start = draining_ = true;
  }
  // One drain at a time per session, on the blocking pool: a shell that does not
  // read holds that one thread, never one per call.
  if (start) platform::TaskRuntime::global().spawn_blocking([self = shared_from_this()] { self->drain(); });
  return {};
}

std::size_t SessionInput::waiting_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void SessionInput::drain() {
  for (;;) {
    Pending next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    Result<void> outcome = writer_.write_all(next.bytes);
    if (outcome) outcome = writer_.flush();
    {
      std::lock_guard lock(mutex_);
      bytes_ -= next.bytes.size();
    }
    try {
      next.done(std::move(outcome));
    } catch (...) {
      // An answer that cannot be given must not stop the writes behind it.
    }
  }
}

}  // namespace zorva
