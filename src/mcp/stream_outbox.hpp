#pragma once
// The messages waiting for a session's event stream, bounded: a client that reads its stream
// slowly (or not at all) makes messages for it fail to queue, rather than the server hold them
// without end. Not locked: its owner's lock guards it.
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

namespace corvd::mcp {

class StreamOutbox {
 public:
  static constexpr std::size_t kMaxMessages = 256;
  static constexpr std::size_t kMaxBytes = 4 << 20;

  // False when full; a message always fits an empty outbox, whatever its size.
  bool Push(std::string msg) {
    if (!items_.empty() && (items_.size() >= kMaxMessages || bytes_ + msg.size() > kMaxBytes)) return false;
    bytes_ += msg.size();
    items_.push_back(std::move(msg));
    return true;
  }
  bool Empty() const { return items_.empty(); }
  std::deque<std::string> TakeAll() {
    bytes_ = 0;
    return std::exchange(items_, {});
  }
  void Clear() { (void)TakeAll(); }

 private:
  std::deque<std::string> items_;
  std::size_t bytes_ = 0;
};

}  // namespace corvd::mcp
