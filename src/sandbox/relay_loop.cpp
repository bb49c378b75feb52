#include "sandbox/relay_loop.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <string>

namespace corvd::sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read ahead of the other side's writing, per direction; past it the reading waits.
constexpr size_t kAhead = size_t{256} * 1024;
// A full queue at the target is tried again after this, doubling up to the most.
constexpr auto kFirstRetry = std::chrono::microseconds(500);
constexpr auto kMostRetry = std::chrono::milliseconds(20);
// After a failed accept (out of descriptors) the listeners rest this long.
constexpr auto kAcceptRest = std::chrono::milliseconds(10);

struct Conn;

// What an epoll event names: a listener (conn null) or one side of a connection.
struct Endpoint {
  Conn* conn = nullptr;
  int side = 0;  // 0 the accepted connection, 1 the one to the target
  size_t listener = 0;
};

struct Conn {
  int fd[2] = {-1, -1};
  Endpoint ends[2];
  std::string out[2];  // bytes waiting to be written to fd[i]
  size_t off[2] = {0, 0};
  bool readDone[2] = {false, false};  // fd[i] gave its end
  bool shut[2] = {false, false};      // fd[i]'s writing shut down
  uint32_t registered[2] = {0, 0};    // the events asked of epoll; 0 when not in it
  bool connecting = false;            // the target's handshake is under way
  bool queued = false;                // the target's queue was full: tried again at retryAt
  Clock::time_point retryAt{};
  Clock::duration backoff = kFirstRetry;
  const RelayTarget* target = nullptr;
  bool dead = false;

  bool UpReady() const { return !connecting && !queued; }
  size_t Pending(int i) const { return out[i].size() - off[i]; }
};

class Loop {
 public:
  Loop(const std::vector<RelayListener>& listeners, size_t max) : listeners_(listeners), max_(max) {}

  void Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return;
    listenerEnds_.resize(listeners_.size());
    for (size_t i = 0; i < listeners_.size(); ++i) {
      listenerEnds_[i].listener = i;
      (void)::fcntl(listeners_[i].fd, F_SETFL, ::fcntl(listeners_[i].fd, F_GETFL) | O_NONBLOCK);
    }
    SetListening(true);
    epoll_event events[128];
    for (;;) {
      const int n = ::epoll_wait(ep_, events, 128, Timeout());
      if (n < 0 && errno != EINTR) return;
      for (int k = 0; k < n; ++k) {
        auto* e = static_cast<Endpoint*>(events[k].data.ptr);
        if (!e->conn)
          Accept(listeners_[e->listener]);
        else if (!e->conn->dead)
          OnEvent(*e->conn, e->side, events[k].events);
      }
      RetryDue();
      Reap();
      const bool room = conns_.size() < max_ && Clock::now() >= restUntil_;
      if (room != listening_) SetListening(room);
    }
  }

 private:
  void SetListening(bool on) {
    for (size_t i = 0; i < listeners_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &listenerEnds_[i];
      (void)::epoll_ctl(ep_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listeners_[i].fd, &ev);
    }
    listening_ = on;
  }

  int Timeout() const {
    Clock::time_point next = Clock::time_point::max();
    if (!listening_ && conns_.size() < max_) next = restUntil_;
    for (const auto& c : conns_)
      if (c.queued) next = std::min(next, c.retryAt);
    if (next == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
  }

  void Accept(const RelayListener& l) {
    for (int k = 0; k < 64 && conns_.size() < max_; ++k) {
      const int c = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          restUntil_ = Clock::now() + kAcceptRest;
          if (listening_) SetListening(false);
        }
        return;
      }
      Conn& conn = conns_.emplace_back();
      conn.fd[0] = c;
      conn.target = &l.target;
      for (int i = 0; i < 2; ++i) conn.ends[i] = {&conn, i, 0};
      const int up = ::socket(l.target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (up < 0) {
        conn.dead = true;
        continue;
      }
      conn.fd[1] = up;
      Connect(conn);
      if (!conn.dead) Update(conn);
    }
  }

  void Connect(Conn& c) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&c.target->address);
    if (::connect(c.fd[1], sa, c.target->length) == 0) {
      c.connecting = c.queued = false;
      return;
    }
    if (errno == EINPROGRESS) {
      c.connecting = true;
      c.queued = false;
    } else if (errno == EAGAIN || errno == EINTR) {
      // A Unix listener's queue is full: a blocking connect would wait for room, so do we.
      c.queued = true;
      c.retryAt = Clock::now() + c.backoff;
      c.backoff = std::min<Clock::duration>(c.backoff * 2, kMostRetry);
    } else {
      c.dead = true;  // the caller sees its connection close
    }
  }

  void RetryDue() {
    const auto now = Clock::now();
    for (auto& c : conns_)
      if (!c.dead && c.queued && c.retryAt <= now) {
        Connect(c);
        if (!c.dead) Progress(c);
      }
  }

  void OnEvent(Conn& c, int side, uint32_t ev) {
    if (side == 1 && c.connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(c.fd[1], SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        c.dead = true;
        return;
      }
      if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      c.connecting = false;
    }
    if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) && CanRead(c, side)) Read(c, side);
    if (!c.dead && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) Flush(c, side);
    if (!c.dead) Progress(c);
  }

  bool CanRead(const Conn& c, int side) const {
    if (c.readDone[side]) return false;
    if (side == 1 && !c.UpReady()) return false;
    return c.Pending(1 - side) < kAhead;
  }

  void Read(Conn& c, int side) {
    char buf[64 * 1024];
    const ssize_t n = ::recv(c.fd[side], buf, sizeof buf, 0);
    if (n > 0) {
      std::string& to = c.out[1 - side];
      if (c.off[1 - side] == to.size()) {
        to.clear();
        c.off[1 - side] = 0;
      }
      to.append(buf, static_cast<size_t>(n));
      return;
    }
    if (n == 0) {
      c.readDone[side] = true;
      return;
    }
    if (errno != EAGAIN && errno != EINTR) c.dead = true;
  }

  // Writes what waits for fd[side] as far as it takes it.
  void Flush(Conn& c, int side) {
    if (side == 1 && !c.UpReady()) return;
    while (c.Pending(side) > 0) {
      const ssize_t w = ::send(c.fd[side], c.out[side].data() + c.off[side], c.Pending(side), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) c.dead = true;
        return;
      }
      c.off[side] += static_cast<size_t>(w);
    }
    c.out[side].clear();
    c.off[side] = 0;
  }

  // Writes what it can, passes ends on, and asks epoll for what the connection waits for now.
  void Progress(Conn& c) {
    for (int side = 0; side < 2 && !c.dead; ++side) {
      Flush(c, side);
      if (c.dead) return;
      const int from = 1 - side;
      if (c.readDone[from] && c.Pending(side) == 0 && !c.shut[side] && (side == 0 || c.UpReady())) {
        (void)::shutdown(c.fd[side], SHUT_WR);
        c.shut[side] = true;
      }
    }
    if (c.dead) return;
    if (c.readDone[0] && c.readDone[1] && c.shut[0] && c.shut[1]) {
      c.dead = true;
      return;
    }
    Update(c);
  }

  void Update(Conn& c) {
    for (int side = 0; side < 2; ++side) {
      uint32_t want = 0;
      if (CanRead(c, side)) want |= EPOLLIN;
      if (side == 1 && c.connecting) want |= EPOLLOUT;
      if (c.Pending(side) > 0 && (side == 0 || c.UpReady())) want |= EPOLLOUT;
      if (want == c.registered[side]) continue;
      epoll_event ev{};
      ev.events = want;
      ev.data.ptr = &c.ends[side];
      // Out of epoll when nothing is waited for: a hung-up side would be reported without end.
      const int op = want == 0 ? EPOLL_CTL_DEL : c.registered[side] == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
      if (::epoll_ctl(ep_, op, c.fd[side], &ev) != 0 && want != 0) {
        c.dead = true;
        return;
      }
      c.registered[side] = want;
    }
  }

  void Reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!it->dead) {
        ++it;
        continue;
      }
      for (int fd : it->fd)
        if (fd >= 0) ::close(fd);  // which takes it out of epoll too
      it = conns_.erase(it);
    }
  }

  const std::vector<RelayListener>& listeners_;
  std::vector<Endpoint> listenerEnds_;
  size_t max_;
  int ep_ = -1;
  bool listening_ = false;
  Clock::time_point restUntil_{};
  std::list<Conn> conns_;  // stable addresses: epoll holds pointers to their ends
};

}  // namespace

void RunRelayLoop(const std::vector<RelayListener>& listeners, size_t maxConnections) {
  Loop(listeners, std::max<size_t>(maxConnections, 1)).Run();
}

size_t RaiseDescriptorLimit(size_t most) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  const rlim_t want = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(most));
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) (void)::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur == RLIM_INFINITY ? most : static_cast<size_t>(lim.rlim_cur);
}

size_t RelayCapacity() {
  const size_t usable = RaiseDescriptorLimit();
  return usable > 64 ? (usable - 32) / 2 : 16;
}

}  // namespace corvd::sandbox
