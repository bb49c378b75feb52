#pragma once
// A client's queue of messages still to send: bounded, never waited on by producers, closed
// exactly once when the client leaves. A message that finds the queue full is dropped for this
// client alone and counted; the client then gets one "missed_events" notice, in the place of
// the gap, so that what it shows can be fetched again. After Close the consumer still gets the
// messages already queued, then the end.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace corvd::hub {

// One encoded message, shared by every client's queue (encoded once, never copied per client).
using Message = std::shared_ptr<const std::string>;

// The envelope that tells a client it missed count messages.
std::string MissedEventsNotice(std::uint64_t count);

class SendQueue {
 public:
  explicit SendQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when closed, or when full (the message is then counted as missed).
  bool TryPush(const Message& msg);
  bool TryPush(const std::string& msg) { return TryPush(std::make_shared<const std::string>(msg)); }
  // Offers several messages in order under one lock and one wake-up; those that find the queue
  // full are counted as missed. The number queued.
  std::size_t TryPushAll(const std::deque<Message>& msgs);
  // The next message (a pending "missed" notice once the queue has drained); null once closed
  // and empty.
  Message Pop();
  // Idempotent.
  void Close();
  bool Closed() const;
  std::size_t Size() const;
  // Messages dropped for this client since it registered.
  std::uint64_t Missed() const;

 private:
  void pushNoticeLocked();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> items_;
  std::uint64_t pending_ = 0;  // missed, not yet told
  std::uint64_t missed_ = 0;
  bool waiting_ = false;  // the consumer sleeps in Pop
  bool closed_ = false;
};

}  // namespace corvd::hub
