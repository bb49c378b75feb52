#include "sandbox/relay_loop.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>

namespace corvd::sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// A full queue at the target is tried again after this, doubling up to the most.
constexpr auto kFirstRetry = std::chrono::microseconds(500);
constexpr auto kMostRetry = std::chrono::milliseconds(20);
// After a failed accept (out of descriptors) the listeners rest this long.
constexpr auto kAcceptRest = std::chrono::milliseconds(10);
// Steps one connection may copy at one wake-up before the others have their turn.
constexpr int kStepsPerTurn = 4;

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
  bool readDone[2] = {false, false};  // fd[i] gave its end
  bool shut[2] = {false, false};      // fd[i]'s writing shut down
  bool full[2] = {false, false};      // fd[i] took less than it was offered: wait until it takes more
  uint32_t registered[2] = {0, 0};    // the events asked of epoll; 0 when not in it
  bool connecting = false;            // the target's handshake is under way
  bool waiting = false;               // in its listener's queue for the target
  size_t listener = 0;
  bool dead = false;

  bool UpReady() const { return !connecting && !waiting; }
};

// The connections of one listener whose target's queue was full, first come first.
struct WaitQueue {
  std::deque<Conn*> conns;
  Clock::time_point retryAt{};
  Clock::duration backoff = kFirstRetry;
};

enum class Connected { Yes, Later, Full, Failed };

class Loop {
 public:
  Loop(const std::vector<RelayListener>& listeners, size_t max)
      : listeners_(listeners), max_(max), buf_(std::make_unique<char[]>(kRelayStep)) {}

  void Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return;
    listenerEnds_.resize(listeners_.size());
    queues_.resize(listeners_.size());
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
          Accept(e->listener);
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

  // Until the first due retry of a queue, or the end of the listeners' rest.
  int Timeout() const {
    Clock::time_point next = Clock::time_point::max();
    if (!listening_ && conns_.size() < max_) next = restUntil_;
    for (const auto& q : queues_)
      if (!q.conns.empty()) next = std::min(next, q.retryAt);
    if (next == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
  }

  void Accept(size_t listener) {
    const RelayListener& l = listeners_[listener];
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
      conn.listener = listener;
      for (int i = 0; i < 2; ++i) conn.ends[i] = {&conn, i, listener};
      const int up = ::socket(l.target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (up < 0) {
        conn.dead = true;
        continue;
      }
      conn.fd[1] = up;
      WaitQueue& q = queues_[listener];
      // Behind others that wait: the target takes connections in the order they came.
      if (!q.conns.empty()) {
        Enqueue(conn, q);
        continue;
      }
      switch (Connect(conn)) {
        case Connected::Full:
          Enqueue(conn, q);
          q.retryAt = Clock::now() + q.backoff;
          break;
        case Connected::Failed:
          conn.dead = true;  // the caller sees its connection close
          break;
        default:
          Update(conn);
      }
    }
  }

  Connected Connect(Conn& c) {
    const RelayTarget& t = listeners_[c.listener].target;
    if (::connect(c.fd[1], reinterpret_cast<const sockaddr*>(&t.address), t.length) == 0) return Connected::Yes;
    if (errno == EINPROGRESS) {
      c.connecting = true;
      return Connected::Later;
    }
    // A Unix listener's queue is full: a blocking connect would sleep until it has room.
    if (errno == EAGAIN || errno == EINTR) return Connected::Full;
    return Connected::Failed;
  }

  void Enqueue(Conn& c, WaitQueue& q) {
    c.waiting = true;
    q.conns.push_back(&c);
  }

  // Tries the first waiting connection of each queue that is due, and the ones behind it for as
  // long as the target takes them.
  void RetryDue() {
    const auto now = Clock::now();
    for (auto& q : queues_) {
      if (q.conns.empty() || q.retryAt > now) continue;
      while (!q.conns.empty()) {
        Conn& c = *q.conns.front();
        const Connected r = Connect(c);
        if (r == Connected::Full) {
          q.backoff = std::min<Clock::duration>(q.backoff * 2, kMostRetry);
          q.retryAt = now + q.backoff;
          break;
        }
        q.conns.pop_front();
        c.waiting = false;
        q.backoff = kFirstRetry;
        if (r == Connected::Failed)
          c.dead = true;
        else
          Progress(c);
      }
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
    // Room on this side: what waits on the other side for it comes first.
    if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && c.full[side]) {
      c.full[side] = false;
      if (CanRead(c, 1 - side)) Copy(c, 1 - side);
    }
    if (!c.dead && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) && CanRead(c, side)) Copy(c, side);
    if (!c.dead) Progress(c);
  }

  // Whether fd[from] is to be read: the other side is connected and took all it was offered.
  bool CanRead(const Conn& c, int from) const { return !c.readDone[from] && c.UpReady() && !c.full[1 - from]; }

  // Copies from fd[from] to the other side as far as that side takes it now; what it does not
  // take stays unread.
  void Copy(Conn& c, int from) {
    const int to = 1 - from;
    for (int step = 0; step < kStepsPerTurn; ++step) {
      const ssize_t n = ::recv(c.fd[from], buf_.get(), kRelayStep, MSG_PEEK);
      if (n == 0) {
        c.readDone[from] = true;
        return;
      }
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) c.dead = true;
        return;
      }
      ssize_t w;
      do {
        w = ::send(c.fd[to], buf_.get(), static_cast<size_t>(n), MSG_NOSIGNAL);
      } while (w < 0 && errno == EINTR);
      if (w < 0) {
        if (errno == EAGAIN)
          c.full[to] = true;
        else
          c.dead = true;
        return;
      }
      if (!Discard(c.fd[from], static_cast<size_t>(w))) {
        c.dead = true;
        return;
      }
      if (w < n) {
        c.full[to] = true;
        return;
      }
    }
  }

  // Takes count bytes that were peeked, and written on, off fd's queue. A read stops after bytes
  // that carried descriptors, so it may take more than one.
  bool Discard(int fd, size_t count) {
    while (count > 0) {
      const ssize_t n = ::recv(fd, buf_.get(), count, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      count -= static_cast<size_t>(n);
    }
    return true;
  }

  // Passes ends on, and asks epoll for what the connection waits for now.
  void Progress(Conn& c) {
    if (c.dead || c.waiting) return;
    for (int to = 0; to < 2; ++to) {
      const int from = 1 - to;
      if (c.readDone[from] && !c.shut[to] && c.UpReady()) {
        (void)::shutdown(c.fd[to], SHUT_WR);
        c.shut[to] = true;
      }
    }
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
      if (c.full[side] || (side == 1 && c.connecting)) want |= EPOLLOUT;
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
  std::vector<WaitQueue> queues_;  // one per listener
  size_t max_;
  std::unique_ptr<char[]> buf_;  // one step's bytes, between its peek and its write
  int ep_ = -1;
  bool listening_ = false;
  Clock::time_point restUntil_{};
  std::list<Conn> conns_;  // stable addresses: epoll and the queues hold pointers to them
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
