/*
 * Stands in for a network connection and a desktop notifier, so a test can steer timing that real
 * ones leave to chance. The hub's tasks block in WriteText and ReadMessage while the test holds or
 * releases writes, queues frames, closes, and waits for results with a time limit. Each fake
 * guards its state with one mutex and one condition variable; waiters look for different
 * conditions, so changes wake them all.
 */
#pragma once
// Fakes for the hub's tests: a connection whose writes can be held up, and a notifier that
// records what it was asked to show.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "hub/hub.hpp"

namespace corvd::testing {

class FakeConn : public hub::Conn {
 public:
  base::Status WriteText(std::string_view msg) override {
    std::unique_lock lk(mu_);
    // Counted and announced before the wait, so WaitWriteStarted can see a writer that is held up.
    ++heldWriters_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !holdWrites_ || closed_; });
    --heldWriters_;
    // A close frees a held writer too, but its message fails and is not recorded.
    if (closed_) return base::Fail("closed");
    written_.emplace_back(msg);
    cv_.notify_all();
    return {};
  }
  base::Status ReadMessage() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !incoming_.empty() || closed_; });
    // Looked at before the close, so frames queued earlier are still delivered after it. The text
    // is dropped; the count is what tests can check.
    if (!incoming_.empty()) {
      incoming_.pop_front();
      ++readCount_;
      return {};
    }
    return base::Fail("closed");
  }
  void CloseGracefully() override {
    std::lock_guard lk(mu_);
    graceful_ = true;
    // A graceful close also ends reads and writes at once; graceful_ just remembers which kind
    // came first or later.
    closed_ = true;
    cv_.notify_all();
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void HoldWrites(bool hold) {
    std::lock_guard lk(mu_);
    holdWrites_ = hold;
    cv_.notify_all();
  }
  void Send(std::string frame) {
    std::lock_guard lk(mu_);
    incoming_.push_back(std::move(frame));
    cv_.notify_all();
  }
  // Waits until n messages were written (or the time runs out); returns them.
  std::vector<std::string> WaitWritten(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return written_.size() >= n; });
    // May hold more than n messages, or fewer when the time ran out, so callers check the size.
    return written_;
  }
  // Until a write has reached the connection (and, while writes are held, waits there).
  bool WaitWriteStarted(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    // A write that has already gone through counts as well, so a fast writer is not missed.
    return cv_.wait_for(lk, limit, [&] { return heldWriters_ > 0 || !written_.empty(); });
  }
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return closed_; });
  }
  bool Graceful() {
    std::lock_guard lk(mu_);
    return graceful_;
  }
  int ReadCount() {
    std::lock_guard lk(mu_);
    return readCount_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> written_;
  std::deque<std::string> incoming_;
  bool holdWrites_ = false;
  int heldWriters_ = 0;
  bool closed_ = false;
  bool graceful_ = false;
  int readCount_ = 0;
};

// Records each notice for the test. Just the denials can be waited for.
class FakeNotifier : public notify::Notifier {
 public:
  using Deny = std::tuple<std::string, std::string, std::string>;
  void SendApprovalNotification(const notify::ApprovalNotice& a, int port) override {
    std::lock_guard lk(mu_);
    // Kept as the reference and the port joined by @, as in R1@80.
    approvals_.emplace_back(a.Ref + "@" + std::to_string(port));
    cv_.notify_all();
  }
  void SendDenyNotification(std::string_view s, std::string_view t, std::string_view r) override {
    std::lock_guard lk(mu_);
    // Copied into strings, because the views need not outlive the call.
    denies_.emplace_back(std::string(s), std::string(t), std::string(r));
    cv_.notify_all();
  }
  void SendNewProjectNotification(std::string_view path) override {
    std::lock_guard lk(mu_);
    projects_.emplace_back(path);
  }
  std::vector<Deny> WaitDenies(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    std::unique_lock lk(mu_);
    // A limit of zero makes this a snapshot: it returns what is there without waiting.
    cv_.wait_for(lk, limit, [&] { return denies_.size() >= n; });
    return denies_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Deny> denies_;
  std::vector<std::string> approvals_;
  std::vector<std::string> projects_;
};

}  // namespace corvd::testing
