#include "http/hangup_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace corvd::http::detail {

HangupWatcher::HangupWatcher() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { Run(); });
}

HangupWatcher::~HangupWatcher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void HangupWatcher::Wake() {
  uint64_t one = 1;
  ssize_t r = ::write(wakeFd_, &one, sizeof one);
  (void)r;
}

uint64_t HangupWatcher::Watch(int fd, std::function<void()> onHangup) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = nextId_++;
    entries_.emplace(id, Entry{fd, std::move(onHangup)});
  }
  Wake();
  return id;
}

void HangupWatcher::Unwatch(uint64_t id) {
  {
    std::lock_guard lk(mu_);
    if (entries_.erase(id) == 0) return;
  }
  Wake();
}

void HangupWatcher::Run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      for (const auto& [id, e] : entries_) {
        fds.push_back({e.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t n = ::read(wakeFd_, &v, sizeof v);
      (void)n;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        auto it = entries_.find(ids[i - 1]);
        if (it == entries_.end()) continue;
        fn = std::move(it->second.onHangup);
        entries_.erase(it);
      }
      if (fn) fn();
    }
  }
}

}  // namespace corvd::http::detail
