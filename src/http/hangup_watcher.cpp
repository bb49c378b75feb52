/*
 * Pairs an epoll set with a map from id to callback. Watch fills both, and the side thread in Run
 * takes a reported entry out of both before calling it. mu_ guards the map and the id counter, so
 * whichever of Run and Unwatch erases an entry first decides whether its callback runs.
 */
#include "http/hangup_watcher.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace corvd::http::detail {

HangupWatcher::HangupWatcher()
    : epollFd_(::epoll_create1(EPOLL_CLOEXEC)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { Run(); });
}

HangupWatcher::~HangupWatcher() {
  uint64_t one = 1;
  ssize_t r = ::write(wakeFd_, &one, sizeof one);
  (void)r;
  // The write above makes wakeFd_ readable, which ends Run through id 0. The join precedes both
  // closes because the thread uses these descriptors until it returns.
  thread_.join();
  ::close(wakeFd_);
  ::close(epollFd_);
}

uint64_t HangupWatcher::Watch(int fd, std::function<void()> onHangup) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = nextId_++;
    // Stored before epoll learns the id, so an event that fires at once finds its callback.
    entries_.emplace(id, Entry{fd, std::move(onHangup)});
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  // A descriptor still in the set is re-armed under the new id, and its events stop carrying the
  // old one.
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
  return id;
}

void HangupWatcher::Unwatch(uint64_t id) {
  int fd = -1;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    fd = it->second.fd;
    entries_.erase(it);
  }
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void HangupWatcher::Run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epollFd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) return;
      if (!(events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
      std::function<void()> fn;
      {
        // An entry already unwatched (the request ended meanwhile) is simply gone.
        std::lock_guard lk(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        // Moved out so it runs after mu_ is released: a callback may then call Watch or Unwatch
        // without deadlocking.
        fn = std::move(it->second.onHangup);
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        entries_.erase(it);
      }
      if (fn) fn();
    }
  }
}

}  // namespace corvd::http::detail
