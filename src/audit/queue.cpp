/*
 * Entries pass through one mutex-guarded deque in arrival order: producers append or are turned
 * away, consumers take the front or swap out the lot. The waiter count changes under the same
 * lock, so a push can tell whether a signal is needed.
 */
#include "audit/queue.hpp"

#include <memory>
#include <utility>

namespace corvd::audit {

bool EntryQueue::TryPush(AuditEntry e) {
  {
    std::lock_guard lk(mu_);
    if (items_.size() >= capacity_) {
      ++refused_;
      return false;
    }
    items_.push_back(std::move(e));
    // With wakeAt_ at 3 and one consumer waiting on an empty queue, the first two pushes return
    // here and the third goes on to notify.
    if (waiters_ == 0 || items_.size() < wakeAt_) return true;
  }
  cv_.notify_one();
  return true;
}

std::optional<AuditEntry> EntryQueue::TryPop() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  AuditEntry e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::deque<AuditEntry> EntryQueue::TakeAll() {
  std::deque<AuditEntry> out;
  std::lock_guard lk(mu_);
  out.swap(items_);
  return out;
}

std::optional<AuditEntry> EntryQueue::PopUntil(const base::Context& ctx, Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (items_.size() < wakeAt_ && !ctx.Done()) {
    // Only an idle consumer pays for the wake-up on cancellation.
    lk.unlock();
    // Registered with mu_ released, because a context already done runs the callback at once on
    // this thread, and the callback locks mu_.
    auto reg = ctx.OnDone([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    lk.lock();
    ++waiters_;
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lk, [&] { return items_.size() >= wakeAt_ || ctx.Done(); });
    } else {
      cv_.wait_until(lk, deadline, [&] { return items_.size() >= wakeAt_ || ctx.Done(); });
    }
    --waiters_;
    lk.unlock();
    reg.Release();
    lk.lock();
  }
  if (items_.empty()) return std::nullopt;
  AuditEntry e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::uint64_t EntryQueue::TakeRefused() {
  std::lock_guard lk(mu_);
  return std::exchange(refused_, 0);
}

std::size_t EntryQueue::Size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

}  // namespace corvd::audit
