#pragma once
// A bounded queue of audit entries: the engine's buffer and each subscriber's queue. Producers
// never wait (TryPush fails when full); a consumer waits with a context and a deadline.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "audit/entry.hpp"
#include "base/context.hpp"

namespace corvd::audit {

class EntryQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // A waiting consumer is woken once wakeAt entries are queued (or at its deadline): the
  // engine's buffer is drained a batch at a time, so a producer need not wake it per entry.
  explicit EntryQueue(std::size_t capacity, std::size_t wakeAt = 1)
      : capacity_(capacity), wakeAt_(wakeAt == 0 ? 1 : wakeAt) {}
  EntryQueue(const EntryQueue&) = delete;
  EntryQueue& operator=(const EntryQueue&) = delete;

  // False when the queue holds capacity entries already; the entry is then counted as refused.
  bool TryPush(AuditEntry e);
  std::optional<AuditEntry> TryPop();
  // Everything queued, taken in one go (producers meet the lock once per drain, not per entry).
  std::deque<AuditEntry> TakeAll();
  // The next entry once wakeAt entries are queued or the deadline has passed (then whatever
  // is queued); nullopt when nothing is queued by then or ctx is done.
  std::optional<AuditEntry> PopUntil(const base::Context& ctx, Clock::time_point deadline);
  // The next entry, or nullopt once ctx is done.
  std::optional<AuditEntry> Pop(const base::Context& ctx) { return PopUntil(ctx, Clock::time_point::max()); }

  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }
  // The entries refused since the last call: a subscriber that cannot keep up tells those it
  // relays to how many they missed instead of leaving a silent gap.
  std::uint64_t TakeRefused();

 private:
  const std::size_t capacity_;
  const std::size_t wakeAt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AuditEntry> items_;
  std::uint64_t refused_ = 0;
  int waiters_ = 0;
};

}  // namespace corvd::audit
