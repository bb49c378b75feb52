#include "base/child_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.hpp"

namespace corvd::base {

namespace {

// How long, in tenths of a second, the child's group has to end after we did before it is killed.
constexpr int kEndGraceTicks = 50;

// Asks the child's group to end first, so that a program writing a cache (a package runner's
// download) can leave it whole, and kills it once the grace has passed.
[[noreturn]] void EndVictim(pid_t victim) {
  ::kill(victim, SIGTERM);
  for (int i = 0; i < kEndGraceTicks; ++i) {
    if (::kill(victim, 0) != 0 && errno == ESRCH) ::_exit(0);
    timespec tick{0, 100'000'000};
    ::nanosleep(&tick, nullptr);
  }
  ::kill(victim, SIGKILL);
  ::_exit(0);
}

// The watcher's whole life, in the forked copy: only async-signal-safe calls from here on,
// since other threads of ours may have held locks at the moment of the fork.
[[noreturn]] void RunWatcher(pid_t parent, pid_t target, bool group) {
  const pid_t victim = group ? -target : target;
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Blocked, so it waits for sigtimedwait below even if it arrives at once.
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  // The forking thread may have ended before the signal was armed (the daemon killed a moment
  // after the child started): its child is ended as it would have been.
  const bool orphaned = ::getppid() != parent;
  // Out of our group, so that a signal to our group (a terminal's Ctrl-C) leaves it alone, and
  // holding none of our descriptors: a pipe end kept here would hide the child's end of input.
  ::setpgid(0, 0);
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
    for (int fd = 0; fd < 4096; ++fd) ::close(fd);
  }
  ::prctl(PR_SET_NAME, "corvd-reaper");
  if (orphaned) EndVictim(victim);
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR1);
  for (;;) {
    timespec second{1, 0};
    if (::sigtimedwait(&wake, nullptr, &second) == SIGUSR1) EndVictim(victim);
    if (::kill(victim, 0) != 0 && errno == ESRCH) ::_exit(0);
  }
}

// The one thread that forks every watcher, and reaps them as they end.
class Watchers {
 public:
  static Watchers& Get() {
    static Watchers w;
    return w;
  }

  pid_t Watch(pid_t target, bool group) {
    if (!wake_) return -1;
    std::promise<pid_t> done;
    auto f = done.get_future();
    {
      std::lock_guard lk(mu_);
      requests_.push_back({target, group, std::move(done)});
    }
    Wake();
    return f.get();
  }

  void Unwatch(pid_t watcher) {
    std::lock_guard lk(liveMu_);
    // Only a watcher not yet reaped: its pid cannot have been given to another process.
    for (const auto& l : live_)
      if (l.pid == watcher) ::kill(watcher, SIGKILL);
  }

  ~Watchers() {
    if (!wake_) return;
    thread_.request_stop();
    Wake();
    thread_.join();
  }

 private:
  struct Request {
    pid_t target;
    bool group;
    std::promise<pid_t> done;
  };
  struct Live {
    pid_t pid;
    UniqueFd pidfd;
  };

  Watchers() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    wake_.Reset(fd);
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }

  void Loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{wake_.Get(), POLLIN, 0}};
      {
        std::lock_guard lk(liveMu_);
        for (const auto& l : live_) fds.push_back({l.pidfd.Get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        uint64_t n = 0;
        (void)!::read(wake_.Get(), &n, sizeof n);
        std::vector<Request> todo;
        {
          std::lock_guard lk(mu_);
          todo.swap(requests_);
        }
        for (auto& r : todo) r.done.set_value(Fork(r));
      }
      // Reap the watchers that ended.
      std::lock_guard lk(liveMu_);
      std::erase_if(live_, [](const Live& l) {
        int ws = 0;
        return ::waitpid(l.pid, &ws, WNOHANG) == l.pid;
      });
    }
  }

  pid_t Fork(const Request& r) {
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) RunWatcher(parent, r.target, r.group);
    if (pid < 0) return -1;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::lock_guard lk(liveMu_);
    live_.push_back({pid, UniqueFd(pidfd)});
    return pid;
  }

  std::mutex mu_;  // requests_
  std::vector<Request> requests_;
  std::mutex liveMu_;  // live_: watchers forked and not yet reaped
  std::vector<Live> live_;
  UniqueFd wake_;
  // Last: it must live as long as the program, so it is joined only at the program's exit,
  // which is exactly when the watchers are meant to act.
  std::jthread thread_;
};

}  // namespace

pid_t WatchChild(pid_t target, bool group) {
  return Watchers::Get().Watch(target, group);
}

void UnwatchChild(pid_t watcher) {
  Watchers::Get().Unwatch(watcher);
}

}  // namespace corvd::base
