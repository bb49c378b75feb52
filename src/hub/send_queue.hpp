#pragma once
// A client's queue of messages still to send: bounded, never waited on by producers, closed
// exactly once when the client leaves or falls behind. After Close the consumer still gets the
// messages already queued, then the end.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace corvd::hub {

class SendQueue {
 public:
  explicit SendQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when full or closed.
  bool TryPush(const std::string& msg);
  // The next message; nullopt once closed and empty.
  std::optional<std::string> Pop();
  // Idempotent.
  void Close();
  bool Closed() const;
  std::size_t Size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

}  // namespace corvd::hub
