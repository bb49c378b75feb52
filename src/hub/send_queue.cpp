#include "hub/send_queue.hpp"

#include "base/json.hpp"

namespace corvd::hub {

std::string MissedEventsNotice(std::uint64_t count) {
  // The same envelope as the other activity messages: "data" before "type".
  boost::json::object data;
  data["count"] = count;
  data["message"] = "missed " + std::to_string(count) + " events";
  boost::json::object o;
  o["data"] = std::move(data);
  o["type"] = "missed_events";
  return base::json::Marshal(o);
}

void SendQueue::pushNoticeLocked() {
  // The notice may take one place beyond the capacity: it stands for what was dropped.
  items_.push_back(std::make_shared<const std::string>(MissedEventsNotice(pending_)));
  pending_ = 0;
}

bool SendQueue::TryPush(const Message& msg) {
  return TryPushAll({msg}) == 1;
}

std::size_t SendQueue::TryPushAll(const std::deque<Message>& msgs) {
  std::size_t queued = 0;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return 0;
    for (const auto& msg : msgs) {
      if (items_.size() >= capacity_) {
        ++pending_;
        ++missed_;
        continue;
      }
      if (pending_ > 0) pushNoticeLocked();
      items_.push_back(msg);
      ++queued;
    }
    wake = waiting_ && queued > 0;
  }
  // Only a sleeping consumer needs the wake-up: a busy one finds the messages on its next Pop.
  if (wake) cv_.notify_one();
  return queued;
}

Message SendQueue::Pop() {
  std::unique_lock lk(mu_);
  if (items_.empty() && pending_ > 0 && !closed_) pushNoticeLocked();
  waiting_ = true;
  cv_.wait(lk, [&] { return !items_.empty() || closed_; });
  waiting_ = false;
  if (items_.empty()) return nullptr;
  Message msg = std::move(items_.front());
  items_.pop_front();
  return msg;
}

void SendQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool SendQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t SendQueue::Size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

std::uint64_t SendQueue::Missed() const {
  std::lock_guard lk(mu_);
  return missed_;
}

}  // namespace corvd::hub
