/*
 * Every member function takes the one mutex, so the waiting list, its byte total and the in-flight
 * count change together and may be used from any thread.
 */
#include "main/notification_queue.hpp"

namespace zorva {

namespace {

std::size_t size_of(const QueuedNotification& n) {
  return n.title.size() + n.body.size();
}

}  // namespace

bool NotificationQueue::push(QueuedNotification n) {
  std::lock_guard lock(mutex_);
  const std::size_t size = size_of(n);
  // Written as a subtraction so it cannot overflow, since bytes_ never passes max_bytes_: with max
  // 100 and 90 held, a 20-byte notification is refused because 20 > 10.
  if (waiting_.size() >= max_waiting_ || size > max_bytes_ - bytes_) return false;
  bytes_ += size;
  waiting_.push_back(std::move(n));
  return true;
}

std::optional<QueuedNotification> NotificationQueue::next() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty() || in_flight_ >= max_in_flight_) return std::nullopt;
  QueuedNotification n = std::move(waiting_.front());
  waiting_.pop_front();
  // The byte bound covers only waiting texts; one on its way no longer counts.
  bytes_ -= size_of(n);
  ++in_flight_;
  return n;
}

void NotificationQueue::finished() {
  std::lock_guard lock(mutex_);
  if (in_flight_ > 0) --in_flight_;
}

std::size_t NotificationQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::size_t NotificationQueue::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

PermissionQuestions::Joined PermissionQuestions::join(Answer answer) {
  std::lock_guard lock(mutex_);
  if (waiting_.size() >= max_waiting_) return Joined::Full;
  waiting_.push_back(std::move(answer));
  if (probing_) return Joined::Waiting;
  probing_ = true;
  return Joined::StartProbe;
}

void PermissionQuestions::answer_all(const std::string& answer) {
  std::vector<Answer> waiting;
  {
    std::lock_guard lock(mutex_);
    // The answers run after the lock is released, so an answer that joins again does not deadlock,
    // and a question joining meanwhile starts a fresh probe.
    waiting.swap(waiting_);
    probing_ = false;
  }
  for (auto& a : waiting) a(answer);
}

}  // namespace zorva
