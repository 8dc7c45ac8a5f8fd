// The notifications waiting for the desktop. A page may announce a burst of events
// at once while the service takes each in its own time: they wait here, in the order
// they came, and only a bounded number are on their way to the service at once. A
// notification is dropped only when the queue itself is full.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorva {

struct QueuedNotification {
  std::string title;
  std::string body;
};

class NotificationQueue {
 public:
  NotificationQueue(std::size_t max_in_flight, std::size_t max_waiting, std::size_t max_bytes)
      : max_in_flight_(max_in_flight), max_waiting_(max_waiting), max_bytes_(max_bytes) {}

  // Queues a notification; false when the queue holds max_waiting notifications
  // or its texts would pass max_bytes.
  bool push(QueuedNotification n);

  // The next notification to send, counted as on its way; nothing when none
  // waits or max_in_flight are on their way already.
  std::optional<QueuedNotification> next();

  // One that was on its way has been answered (or given up).
  void finished();

  std::size_t waiting() const;
  std::size_t in_flight() const;

 private:
  const std::size_t max_in_flight_;
  const std::size_t max_waiting_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::deque<QueuedNotification> waiting_;
  std::size_t bytes_ = 0;
  std::size_t in_flight_ = 0;
};

// Permission questions asked while a probe of the notification service runs share
// its answer: a page that asks in a loop holds one probe, not one per question.
// Past max_waiting questions a question is not kept; its caller answers "denied"
// at once. No question is ever answered with an error.
class PermissionQuestions {
 public:
  using Answer = std::function<void(const std::string&)>;
  enum class Joined { StartProbe, Waiting, Full };

  explicit PermissionQuestions(std::size_t max_waiting) : max_waiting_(max_waiting) {}

  // StartProbe: the caller starts the probe, whose end calls answer_all. Waiting:
  // a probe runs and will answer this one too. Full: `answer` was not kept.
  Joined join(Answer answer);

  // The running probe's answer, to every question that waits for it.
  void answer_all(const std::string& answer);

 private:
  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::vector<Answer> waiting_;
  bool probing_ = false;
};

}  // namespace zorva
