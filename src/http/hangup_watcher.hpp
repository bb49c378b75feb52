#pragma once
// Watches the sockets of running requests for the client hanging up (EPOLLRDHUP / EPOLLHUP)
// on one side thread, and calls the request's callback when it does. Watching and unwatching
// touch only the epoll set, so a request costs the side thread no wake-up unless its client
// really goes away.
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
  struct Entry {
    int fd;
    std::function<void()> onHangup;
  };
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t nextId_ = 1;
  int epollFd_ = -1;
  int wakeFd_ = -1;  // registered under id 0: stops the thread
  std::thread thread_;
};

}  // namespace corvd::http::detail
