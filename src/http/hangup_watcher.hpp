#pragma once
// Watches the sockets of running requests for the client hanging up (POLLRDHUP / POLLHUP)
// on one side thread, and calls the request's callback when it does.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace corvd::http::detail {

class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // onHangup runs at most once, on the watcher's thread; it must not block.
  uint64_t Watch(int fd, std::function<void()> onHangup);
  void Unwatch(uint64_t id);

 private:
  void Run();
  void Wake();
  struct Entry {
    int fd;
    std::function<void()> onHangup;
  };
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t nextId_ = 1;
  bool stop_ = false;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace corvd::http::detail
