// The workers of a listening socket. Each waits on its own epoll set in which the listening
// socket is exclusive, so a new connection wakes one waiting worker rather than all of them;
// that worker accepts it and serves it on its own thread, as a freshly started thread would.
// A worker returns to waiting afterwards unless enough others already wait; when the last
// waiting worker takes a connection, a new one is started so the next connection never waits.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "http/conn.hpp"

namespace corvd::http::detail {

namespace {

// Workers kept waiting on one listener: at least kMinIdle (started ahead of need), at most
// kMaxIdle (more end when their connection does).
constexpr int kMinIdle = 2;
constexpr int kMaxIdle = 8;

PeerInfo TcpPeer(int fd) {
  PeerInfo p;
  p.transport = PeerInfo::Transport::Tcp;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    p.remoteAddr = FormatAddr(ss, p.remoteIP, p.remotePort);
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) FormatAddr(ss, p.localIP, p.localPort);
  return p;
}

PeerInfo UnixPeer(int fd) {
  PeerInfo p;
  p.transport = PeerInfo::Transport::Unix;
  p.remoteAddr = "@";
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
    p.cred = PeerCred{cred.pid, static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid)};
  return p;
}

// Ready: a connection with its header in waits; HungUp: the listening socket itself reports an
// error or a shutdown.
enum class Wait { Connection, Ready, HungUp, Stop };

// An epoll set of the listening socket and the listener's ready queue (both exclusive) and the
// server's wake-up descriptor.
class WaitSet {
 public:
  WaitSet(int listenFd, int readyFd, int wakeFd) : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u32 = 1;
    ::epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, listenFd, &ev);
    if (readyFd >= 0) {
      ev.data.u32 = 2;
      ::epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, readyFd, &ev);
    }
    ev.events = EPOLLIN;
    ev.data.u32 = 0;
    ::epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, wakeFd, &ev);
  }
  bool Ok() const { return ep_.Get() >= 0; }

  Wait Next() {
    for (;;) {
      epoll_event evs[2];
      int n = ::epoll_wait(ep_.Get(), evs, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Wait::Stop;
      }
      bool conn = false, ready = false, hungUp = false;
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u32 == 0) return Wait::Stop;
        if (evs[i].data.u32 == 2) {
          ready = true;
          continue;
        }
        // An error or hang-up of the listening socket goes to accept, which names it.
        hungUp = hungUp || (evs[i].events & (EPOLLERR | EPOLLHUP)) != 0;
        conn = true;
      }
      // Connections with their header in come first: they are further along.
      if (ready) return Wait::Ready;
      if (hungUp) return Wait::HungUp;
      if (conn) return Wait::Connection;
    }
  }

 private:
  base::UniqueFd ep_;
};

void StartWorker(const std::shared_ptr<ServerState>& st, const std::shared_ptr<Listener>& l);

// Counts workers coming, going, and starting or ending a wait (under st.mu), on the listener
// and for the whole server.
void CountWorkers(ServerState& st, Listener& l, int alive, int idle) {
  l.alive += alive;
  l.idle += idle;
  st.workersAlive += alive;
  st.workersIdle += idle;
}

// Leaves the waiting workers (under st.mu); tells a shutdown that waits for them.
void LeaveIdle(ServerState& st, Listener& l) {
  CountWorkers(st, l, -1, -1);
  st.cv.notify_all();
}

// Whether one more worker may start (under st.mu): each listener has at most kMaxWorkers, and
// the server the workers its owner allows in all.
bool MayStartWorker(const ServerState& st, const Listener& l) {
  return l.alive < kMaxWorkers && (st.options.maxWorkers == 0 || st.workersAlive < st.options.maxWorkers);
}

// Accepts one connection; -1 when there was none after all (another worker took it) or the
// accept failed in a way the next wait may cure. stop is set, and failure to the reason, when
// the listener is unusable.
int AcceptOne(ServerState& st, int listenFd, bool& stop, std::string& failure) {
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) return fd;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return -1;
  if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
    base::log::Printf("http: accept: {}; retrying", base::ErrnoText(errno));
    pollfd wake{st.wakeFd, POLLIN, 0};
    ::poll(&wake, 1, 50);  // back off, but still hear the shutdown
    return -1;
  }
  failure = base::ErrnoText(errno);
  base::log::Printf("http: accept: {}", failure);
  stop = true;
  return -1;
}

// A connection the head reader has finished with, if one waits for a worker.
std::shared_ptr<Conn> TakeReady(ServerState& st, Listener& l) {
  uint64_t v;
  ssize_t r = ::read(l.readyFd, &v, sizeof v);  // clears the wake-up; the queue is the truth
  (void)r;
  std::lock_guard lk(st.mu);
  if (l.ready.empty()) return nullptr;
  auto c = std::move(l.ready.front());
  l.ready.pop_front();
  if (!l.ready.empty()) {
    uint64_t one = 1;
    ssize_t w = ::write(l.readyFd, &one, sizeof one);
    (void)w;
  }
  return c;
}

// Connections over a cap that wait to be told so, at most; more are closed unread.
constexpr std::size_t kMaxOverCap = 256;
constexpr auto kCapLogEvery = std::chrono::minutes(1);

// Logs that an address is over its cap, once a minute per address (under st.mu).
void NoteOverCap(ServerState& st, const std::string& ip, std::size_t held) {
  const auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = st.capLogged.try_emplace(ip, now);
  if (!fresh && now - it->second < kCapLogEvery) return;
  it->second = now;
  base::log::Printf("http: {} holds {} connections, its cap; answering more with {} (logged once a minute)", ip, held,
                    st.options.connCapReply.status);
  if (st.capLogged.size() > 4096)
    std::erase_if(st.capLogged, [&](const auto& e) { return now - e.second >= kCapLogEvery; });
}

// Logs that the server holds all the connections it may, once a minute (under st.mu).
void NoteFull(ServerState& st, std::size_t open) {
  const auto now = std::chrono::steady_clock::now();
  if (st.fullLogged && now - *st.fullLogged < kCapLogEvery) return;
  st.fullLogged = now;
  base::log::Printf("http: {} connections open, the server's limit; answering more with {} (logged once a minute)",
                    open, st.options.busyReply.status);
}

// Makes the connection of an accepted socket; one over the server's or its address's cap is
// marked to be told so, one that takes a reserved place to be asked about; null when too many
// wait to be told already (the socket is closed unread).
std::shared_ptr<Conn> Admit(const std::shared_ptr<ServerState>& st, const std::shared_ptr<Listener>& l, int fd) {
  PeerInfo peer;
  if (l->unix) {
    peer = UnixPeer(fd);
  } else {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (st->options.sendBuffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &st->options.sendBuffer, sizeof st->options.sendBuffer);
    peer = TcpPeer(fd);
  }
  peer.listener = l->name;
  if (st->options.identify) {
    // Nothing of the connection is read before the answer is there, and nothing changes it.
    try {
      peer.identity = st->options.identify(peer);
    } catch (const std::exception& e) {
      base::log::Printf("http: identify: {}", e.what());
    }
  }
  // Asked before the lock: the allowance is the owner's to work out.
  std::size_t allowance = 0;
  if (st->options.maxConnsPerIP != 0 && !l->unix && st->options.connAllowance) {
    try {
      allowance = st->options.connAllowance(peer.remoteIP);
    } catch (const std::exception& e) {
      base::log::Printf("http: connection allowance: {}", e.what());
    }
  }
  const std::string key = l->unix ? std::string() : CapKey(st->options, peer.remoteIP);
  std::lock_guard lk(st->mu);
  std::string counted, allowed;
  bool overCap = false, overTotal = false, inReserve = false;
  // Told why, as long as few wait for that; past them closed unread.
  auto refuse = [&] {
    if (st->overCapConns >= kMaxOverCap) return false;
    overCap = true;
    ++st->overCapConns;
    return true;
  };
  // Connections that hold a place (those being refused hold none).
  const std::size_t open = st->conns.size() - st->overCapConns;
  if (const std::size_t total = st->options.maxConns; total != 0 && open >= total) {
    NoteFull(*st, open);
    if (!refuse()) {
      ::close(fd);
      return nullptr;
    }
    overTotal = true;
  } else if (const std::size_t cap = st->options.maxConnsPerIP; cap != 0 && !l->unix) {
    auto& n = st->connsPerIP[key];
    if (n < cap) {
      ++n;
      counted = key;
    } else if (auto& used = st->allowanceUsed[key]; used < allowance) {
      ++used;
      allowed = key;
    } else {
      if (used == 0) st->allowanceUsed.erase(key);
      NoteOverCap(*st, key, n);
      if (!refuse()) {
        ::close(fd);
        return nullptr;
      }
    }
  }
  if (!overCap && st->options.maxConns != 0 && open + st->options.reservedConns >= st->options.maxConns)
    inReserve = true;
  uint64_t id = st->nextConnId++;
  auto conn = std::make_shared<Conn>(st, fd, std::move(peer), id);
  conn->tls = l->tls;
  conn->listener = l;
  conn->countedIP = std::move(counted);
  conn->allowanceIP = std::move(allowed);
  conn->overCap = overCap;
  conn->overTotal = overTotal;
  conn->inReserve = inReserve;
  st->conns.emplace(id, conn);
  return conn;
}

// Tells the owner, once, that the listener serves nothing more; not while shutting down.
void ReportFailed(ServerState& st, Listener& l, const std::string& failure) {
  {
    std::lock_guard lk(st.mu);
    if (l.failed || st.shuttingDown) return;
    l.failed = true;
  }
  if (st.options.onListenerFailed) st.options.onListenerFailed(l.unix, base::Error("accept: " + failure));
}

void WorkerLoop(const std::shared_ptr<ServerState>& st, const std::shared_ptr<Listener>& l) {
  int listenFd;
  {
    std::lock_guard lk(st->mu);
    listenFd = l->fd;
  }
  bool viaHeads;
  {
    std::lock_guard lk(st->mu);
    viaHeads = st->headsStarted && l->readyFd >= 0;
  }
  WaitSet waits(listenFd, viaHeads ? l->readyFd : -1, st->wakeFd);
  for (;;) {
    // Waiting (counted in l->idle).
    std::shared_ptr<Conn> conn;
    bool stop = !waits.Ok();
    std::string failure;
    while (!conn && !stop) {
      auto w = waits.Next();
      if (w == Wait::Stop) break;
      if (w == Wait::Ready) {
        conn = TakeReady(*st, *l);
        continue;
      }
      int fd = AcceptOne(*st, listenFd, stop, failure);
      // A listener that was shut down may still answer "try again" (a Unix socket does); it
      // would wake its workers for ever.
      if (fd < 0 && !stop && w == Wait::HungUp) {
        failure = "listening socket shut down";
        base::log::Printf("http: accept: {}", failure);
        stop = true;
      }
      if (fd < 0) continue;
      auto c = Admit(st, l, fd);
      if (!c) continue;
      if (!viaHeads) {
        conn = std::move(c);
        continue;
      }
      // A connection over a cap is told so after a short wait for its header; one in a reserved
      // place has as long to send it, so that idle ones cannot keep the reserve.
      const auto now = std::chrono::steady_clock::now();
      const auto firstByte =
          c->overCap || c->inReserve ? now + st->options.capReplyTime : now + st->options.readTimeout;
      // A TLS connection shakes hands in the head reader, with its own deadline; so silent TLS
      // clients hold no worker either.
      if (c->tls) {
        if (ssl_st* ssl = c->tls->NewSession(c->Stream().Fd())) {
          c->Stream().AttachTls(ssl);
          st->heads.Add(std::move(c), firstByte,
                        std::min(firstByte, now + std::min(st->options.handshakeTimeout, st->options.readTimeout)));
        }
        continue;
      }
      // A plain one waits for its header without one.
      // Most clients send their request at once: serve those here, without a hand-over.
      switch (ReadWhatIsThere(*c, st->options)) {
        case HeadRead::Ready:
          conn = std::move(c);
          break;
        case HeadRead::Waiting:
          st->heads.Add(std::move(c), firstByte);
          break;
        case HeadRead::Closed:
          c.reset();
          break;
      }
    }
    if (!failure.empty()) ReportFailed(*st, *l, failure);
    bool spawn = false;
    {
      std::unique_lock lk(st->mu);
      if (!conn || st->shuttingDown) {
        LeaveIdle(*st, *l);
        lk.unlock();
        return;  // conn (if any) ends here, outside the lock
      }
      CountWorkers(*st, *l, 0, -1);
      spawn = l->idle < kMinIdle && MayStartWorker(*st, *l);
      if (spawn) CountWorkers(*st, *l, 1, 1);
    }
    if (spawn) StartWorker(st, l);
    ServeConn(conn);
    if (!conn->pendingOut.empty()) {
      conn->headerDeadline.reset();
      st->heads.AddWriter(std::move(conn));
    } else if (auto until = std::exchange(conn->parkUntil, std::nullopt)) {
      conn->headerDeadline.reset();
      st->heads.Add(std::move(conn), *until);
    }
    conn.reset();
    {
      std::lock_guard lk(st->mu);
      if (st->shuttingDown || l->idle >= kMaxIdle) {
        CountWorkers(*st, *l, -1, 0);
        st->cv.notify_all();
        return;
      }
      CountWorkers(*st, *l, 0, 1);
    }
  }
}

// Starts one worker already counted in l->idle and l->alive.
void StartWorker(const std::shared_ptr<ServerState>& st, const std::shared_ptr<Listener>& l) {
  try {
    // Detached: workers come and go with the load. Each holds shared ownership of the server's
    // state and its listener, and is counted; Shutdown waits for the idle ones to leave and for
    // every connection to end (cutting what is left at its deadline).
    std::thread(WorkerLoop, st, l).detach();
  } catch (const std::system_error& e) {
    base::log::Printf("http: start worker: {}", e.what());
    std::lock_guard lk(st->mu);
    LeaveIdle(*st, *l);
  }
}

}  // namespace

Listener::~Listener() {
  if (fd >= 0) ::close(fd);
  if (readyFd >= 0) ::close(readyFd);
}

bool ShouldPark(Conn& conn) {
  auto& l = conn.listener;
  if (!l) return false;
  ServerState& st = conn.Server();
  std::lock_guard lk(st.mu);
  if (!st.headsStarted || l->readyFd < 0 || st.shuttingDown) return false;
  // More than half of the listener's workers, or of the server's, are busy.
  const int cap = st.options.maxWorkers;
  return (l->alive - l->idle) > kMaxWorkers / 2 || (cap != 0 && (st.workersAlive - st.workersIdle) > cap / 2);
}

bool CanLeaveWorker(Conn& conn) {
  auto& l = conn.listener;
  if (!l) return false;
  ServerState& st = conn.Server();
  std::lock_guard lk(st.mu);
  return st.headsStarted && l->readyFd >= 0 && !st.shuttingDown;
}

void HandToWorker(ServerState& st, std::shared_ptr<Conn> conn) {
  auto l = conn->listener;
  {
    std::lock_guard lk(st.mu);
    if (!st.shuttingDown && l && l->readyFd >= 0) {
      l->ready.push_back(std::move(conn));
      uint64_t one = 1;
      ssize_t w = ::write(l->readyFd, &one, sizeof one);
      (void)w;
      return;
    }
  }
  conn.reset();  // outside the lock
}

void StartWorkers(const std::shared_ptr<ServerState>& st, const std::shared_ptr<Listener>& l) {
  // Called with st->mu held. Several workers may wake for one connection: the one that does
  // not get it must find accept empty rather than block in it.
  int fl = ::fcntl(l->fd, F_GETFL);
  if (fl >= 0) ::fcntl(l->fd, F_SETFL, fl | O_NONBLOCK);
  l->readyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!st->headsStarted) {
    try {
      // Detached like the workers: it holds the server's state and leaves at the shutdown.
      std::thread([st] { st->heads.Run(st); }).detach();
      st->headsStarted = true;
    } catch (const std::system_error& e) {
      base::log::Printf("http: start head reader: {}", e.what());
    }
  }
  for (int i = 0; i < kMinIdle; ++i) CountWorkers(*st, *l, 1, 1);
  for (int i = 0; i < kMinIdle; ++i) {
    try {
      std::thread(WorkerLoop, st, l).detach();  // owned as StartWorker says
    } catch (const std::system_error& e) {
      base::log::Printf("http: start worker: {}", e.what());
      CountWorkers(*st, *l, -1, -1);
    }
  }
}

}  // namespace corvd::http::detail
