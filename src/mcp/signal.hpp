#pragma once
// A mutex and condition variable held by shared pointer, for waits that a Context's OnDone
// callback ends. A callback may still be running after its registration was released, so it
// must hold what it touches: with the Signal captured by value it never reaches freed memory.
#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvd::mcp {

struct Signal {
  std::mutex mu;
  std::condition_variable cv;

  void Notify() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
};

inline std::shared_ptr<Signal> NewSignal() {
  return std::make_shared<Signal>();
}

}  // namespace corvd::mcp
