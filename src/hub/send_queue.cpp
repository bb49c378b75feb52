#include "hub/send_queue.hpp"

namespace corvd::hub {

bool SendQueue::TryPush(const std::string& msg) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(msg);
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> SendQueue::Pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  std::string msg = std::move(items_.front());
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

}  // namespace corvd::hub
