#include "terminal/session_input.hpp"

#include "terminal/user_texts.hpp"

namespace zorva {

SessionInput::SessionInput(platform::PtyWriter writer)
    : strand_(platform::TaskRuntime::global().make_blocking_strand(kMaxWaitingCalls)),
      writer_(std::make_shared<platform::PtyWriter>(std::move(writer))) {}

Result<void> SessionInput::write(std::string bytes, Done done) {
  const std::size_t size = bytes.size();
  {
    std::lock_guard lock(mutex_);
    if (bytes_ > 0 && bytes_ + size > kMaxWaitingBytes) return make_error(kInputNotRead);
    bytes_ += size;
  }
  // The task holds the writer and the count, not this queue: a session closed
  // meanwhile still answers every call that waited (its writes fail).
  auto posted =
      strand_->post([self = shared_from_this(), bytes = std::move(bytes), done = std::move(done)] {
        Result<void> outcome = self->writer_->write_all(bytes, self->closed_, texts::kTerminalGone);
        if (outcome) outcome = self->writer_->flush();
        {
          std::lock_guard lock(self->mutex_);
          self->bytes_ -= bytes.size();
        }
        done(std::move(outcome));
      });
  if (!posted) {
    std::lock_guard lock(mutex_);
    bytes_ -= size;
    return make_error(kInputNotRead);
  }
  return {};
}

std::size_t SessionInput::waiting_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace zorva
