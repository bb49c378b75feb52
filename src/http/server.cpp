/*
 * Opens the listening sockets, keeps the books on connections and streams, and takes the server
 * down in order. Each Listen call binds a socket, then registers a Listener and starts its workers
 * under the lock of the shared ServerState. The same lock guards the connection table and the
 * counts per address and per caller, which connections and stream slots give back when they end.
 * Shutdown depends on that: it stops the workers' accepting, wakes idle connections, and waits for
 * the table to empty, cutting off what remains at the deadline.
 */
#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/log.hpp"
#include "http/conn.hpp"

namespace corvd::http {

namespace detail {

Conn::Conn(std::shared_ptr<ServerState> server, int fd, PeerInfo peer, uint64_t id)
    : server_(std::move(server)), stream_(fd), peer_(std::move(peer)), id_(id) {
  // Set from the start, so that no write on this stream goes without the server's timeout.
  stream_.SetWriteTimeout(server_->options.writeTimeout);
  if (server_->replyWaits.Active()) stream_.SetReplyWaits(&server_->replyWaits);
}

Conn::~Conn() {
  // The destructor takes the server's lock, so the last reference to a connection must never be
  // dropped while holding it.
  std::lock_guard lk(server_->mu);
  server_->conns.erase(id_);
  // The keys stored at counting time say what to give back; empty means nothing is held. Entries
  // are erased at zero so the maps do not grow with every address ever seen.
  if (!countedIP.empty()) {
    if (auto it = server_->connsPerIP.find(countedIP); it != server_->connsPerIP.end() && --it->second == 0)
      server_->connsPerIP.erase(it);
  }
  if (!allowanceIP.empty()) {
    if (auto it = server_->allowanceUsed.find(allowanceIP); it != server_->allowanceUsed.end() && --it->second == 0)
      server_->allowanceUsed.erase(it);
  }
  if (overCap) --server_->overCapConns;
  // Shutdown waits on this for the connection table to become empty.
  server_->cv.notify_all();
}

// Picks the key to count under and its share, then checks the caller's share and the listener's
// total under one lock, so two callers cannot both take the last place. A caller's count spans the
// whole server, while the total is per listener. A perCaller of 0 asks for the default share.
base::Result<StreamSlot> AcquireStreamSlot(const std::shared_ptr<Conn>& conn, std::string_view caller,
                                           std::size_t perCaller) {
  auto st = conn->ServerShared();
  auto listener = conn->listener;
  const PeerInfo& peer = conn->Peer();
  std::string key(caller);
  if (key.empty() && !peer.identity.empty()) {
    // A peer the identify hook named (an exec session at the daemon's door) is a caller of its
    // own with a caller's share, though all such peers come through one socket: one of them
    // cannot take the places of the others.
    key = "identity:" + peer.identity;
    if (perCaller == 0) perCaller = st->options.maxStreamsPerCaller;
  } else if (key.empty()) {
    // Local clients all share one address (or the socket), so a cap per address would be a cap
    // on every local program together: only the listener's cap applies to them.
    bool local = peer.transport == PeerInfo::Transport::Unix || peer.remoteIP.starts_with("127.") ||
                 peer.remoteIP == "::1" || peer.remoteIP.starts_with("::ffff:127.");
    // All Unix socket peers count under the one key "@". They and loopback peers are still
    // counted, but a share of 0 turns the per-caller check off unless the call gave one.
    key = peer.transport == PeerInfo::Transport::Unix ? std::string("@") : CapKey(st->options, peer.remoteIP);
    if (perCaller == 0) perCaller = local ? 0 : st->options.maxStreamsPerCaller;
  } else if (perCaller == 0) {
    perCaller = st->options.maxStreamsPerCaller;
  }
  const int workers = st->options.maxWorkers != 0 ? st->options.maxWorkers : kMaxWorkers;
  // Without a set limit, streams may take half the workers, which leaves the others for ordinary
  // requests: 64 workers give 32 places.
  std::size_t total = st->options.maxStreams != 0 ? st->options.maxStreams : static_cast<std::size_t>(workers / 2);
  std::lock_guard lk(st->mu);
  auto& mine = st->streamsPerCaller[key];
  // Copied because mine refers into the map and is gone once its entry is erased below, while the
  // message still needs the number.
  const std::size_t held = mine;
  if (perCaller != 0 && mine >= perCaller) {
    if (mine == 0) st->streamsPerCaller.erase(key);
    return base::Fail(fmt::format("http: too many open streams for this caller: it holds its share, {} of the "
                                  "listener's {} places; close one first",
                                  perCaller, total),
                      base::ErrorKind::Busy);
  }
  if (listener && listener->streams >= total) {
    // Looking the key up created an entry; a refused caller that holds nothing must not leave it
    // behind.
    if (mine == 0) st->streamsPerCaller.erase(key);
    // A caller with a share is told how little of them it holds.
    std::string whose =
        perCaller != 0 ? fmt::format(", {} of them by this caller, whose share is {}", held, perCaller) : std::string();
    return base::Fail(
        fmt::format("http: too many open streams: all {} places of this listener are taken{}; try again later", total,
                    whose),
        base::ErrorKind::Unavailable);
  }
  ++mine;
  if (listener) ++listener->streams;
  // The slot shares ownership of the state and the listener but not of the connection, so it can
  // be released after the connection has ended. Releasing takes the lock, so it must not happen
  // while holding it.
  return StreamSlot([st, listener, key = std::move(key)] {
    std::lock_guard lk(st->mu);
    if (auto it = st->streamsPerCaller.find(key); it != st->streamsPerCaller.end() && --it->second == 0)
      st->streamsPerCaller.erase(it);
    if (listener) --listener->streams;
  });
}

namespace {

// Lets go of the allowance a connection holds (under st.mu).
void LeaveAllowance(ServerState& st, Conn& conn) {
  if (conn.allowanceIP.empty()) return;
  if (auto it = st.allowanceUsed.find(conn.allowanceIP); it != st.allowanceUsed.end() && --it->second == 0)
    st.allowanceUsed.erase(it);
  // Cleared so that neither a second call nor the destructor gives the same allowance back again.
  conn.allowanceIP.clear();
}

}  // namespace

// Turns an address into the key its limits are counted under. If the hook throws a std::exception,
// the plain address is used, so the limit still applies.
std::string CapKey(const ServerOptions& opts, const std::string& ip) {
  if (!opts.capKey) return ip;
  try {
    return opts.capKey(ip);
  } catch (const std::exception& e) {
    base::log::Printf("http: cap key: {}", e.what());
    return ip;
  }
}

// Counts the connection against its address's limit; false means the address is full and nothing
// was taken. Calling it again for a counted connection changes nothing. With no limit, or for a
// peer that did not come over TCP, it succeeds without counting.
bool HoldPeerPlace(Conn& conn) {
  ServerState& st = conn.Server();
  const std::size_t cap = st.options.maxConnsPerIP;
  if (cap == 0 || conn.Peer().transport != PeerInfo::Transport::Tcp) return true;
  // Asked before locking, so that the hook does not run under the server's lock.
  const std::string key = CapKey(st.options, conn.Peer().remoteIP);
  std::lock_guard lk(st.mu);
  if (!conn.countedIP.empty()) return true;
  auto& n = st.connsPerIP[key];
  if (n >= cap) {
    if (n == 0) st.connsPerIP.erase(key);
    return false;
  }
  ++n;
  // The key is remembered, not worked out again on release, so the same entry goes down even if
  // the hook later answers differently.
  conn.countedIP = key;
  // A connection with a regular place no longer needs the allowance, which becomes free for
  // another one.
  LeaveAllowance(st, conn);
  return true;
}

void LeavePeerPlace(Conn& conn) {
  ServerState& st = conn.Server();
  std::lock_guard lk(st.mu);
  LeaveAllowance(st, conn);
  if (conn.countedIP.empty()) return;
  if (auto it = st.connsPerIP.find(conn.countedIP); it != st.connsPerIP.end() && --it->second == 0)
    st.connsPerIP.erase(it);
  // Marks the place as given back, so the destructor does not count down twice and HoldPeerPlace
  // can take one again.
  conn.countedIP.clear();
}

bool Conn::Enter(Phase p) {
  // The lock order is the server's, then the connection's. Setting the phase and reading
  // shuttingDown under the server's lock closes a gap: either this call sees the flag, or the
  // phase was set before it and CloseIfIdle finds the connection idle.
  std::lock_guard slk(server_->mu);
  std::lock_guard lk(mu_);
  phase_ = p;
  // Between requests a shutting-down server ends the connection; a request already being
  // read or served runs to its end.
  return !(server_->shuttingDown && p == Phase::Idle);
}

void Conn::CloseIfIdle() {
  std::lock_guard lk(mu_);
  if (phase_ != Phase::Active) stream_.Shutdown();
}

// Members initialize in the order they are declared, so options has to come before replyWaits,
// which reads it; the parameter o has been moved from by then.
ServerState::ServerState(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(std::move(o)),
      replyWaits(options.replyBudget, options.minReplyBytesPerSecond, options.replyGrace),
      wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Derived from the caller's context, so that Shutdown can cancel this server's work through
  // cancelBase without cancelling the caller's own.
  auto [ctx, cancel] = base::WithCancel(options.baseContext);
  baseCtx = ctx;
  cancelBase = cancel;
}

ServerState::~ServerState() {
  if (wakeFd >= 0) ::close(wakeFd);
}

std::string FormatAddr(const sockaddr_storage& ss, std::string& ip, uint16_t& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    ip = buf;
    port = ntohs(a->sin_port);
    return fmt::format("{}:{}", ip, port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    ip = buf;
    port = ntohs(a->sin6_port);
    return fmt::format("[{}]:{}", ip, port);
  }
  return {};
}

namespace {

// IsAddrInUse reads both the kind and the text made here, so EADDRINUSE must stay AlreadyExists
// and the system's wording must stay in the message.
base::Error ListenError(std::string_view what, std::string_view addr, std::string_view step, int err) {
  std::string msg = fmt::format("listen {} {}: {}: {}", what, addr, step, base::ErrnoText(err));
  base::ErrorKind kind = err == EADDRINUSE                 ? base::ErrorKind::AlreadyExists
                         : (err == EACCES || err == EPERM) ? base::ErrorKind::PermissionDenied
                                                           : base::ErrorKind::Unavailable;
  return base::Error(std::move(msg), kind);
}

}  // namespace
}  // namespace detail

using detail::Listener;
using detail::ServerState;

Server::Server(Handler handler, ServerOptions options)
    : state_(std::make_shared<ServerState>(std::move(handler), std::move(options))) {}

Server::~Server() {
  bool done;
  {
    std::lock_guard lk(state_->mu);
    done = state_->shutdownDone;
  }
  // Called without the lock, which Shutdown takes itself. Connections still open after two seconds
  // are cut.
  if (!done) (void)Shutdown(std::chrono::milliseconds(2000));
}

base::Result<ListenInfo> Server::ListenTCP(std::string_view host, uint16_t port) {
  return ListenTcpWith(host, port, nullptr);
}

base::Result<ListenInfo> Server::ListenTLS(std::string_view host, uint16_t port, TlsOptions tls) {
  // Checked before any socket is opened, as no handshake could pick a certificate without it.
  if (!tls.select) return base::Fail("listen tls: no certificate selector", base::ErrorKind::InvalidArgument);
  auto ctx = detail::NewTlsServerContext(std::move(tls));
  if (!ctx) return std::unexpected(ctx.error());
  return ListenTcpWith(host, port, std::move(*ctx));
}

base::Result<ListenInfo> Server::ListenTcpWith(std::string_view host, uint16_t port,
                                               std::shared_ptr<detail::TlsServerContext> tls, bool v6only) {
  if (host.empty()) {
    // Two sockets rather than one dual-stack one, so IPv4 clients keep their plain addresses.
    auto info = ListenTcpWith("0.0.0.0", port, tls);
    if (!info) return info;
    // Uses the port the first socket got: with port 0, if IPv4 was given 41234, IPv6 asks for
    // 41234 as well. A failure here is only logged, while an IPv4 failure ends the call.
    if (auto v6 = ListenTcpWith("::", info->port, tls, true); !v6)
      base::log::Printf("http: {} (serving IPv4 only)", v6.error().Message());
    return info;
  }
  std::string h(host);
  std::string display = fmt::format("{}:{}", h.find(':') != std::string::npos ? "[" + h + "]" : h, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int gai = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), portText.c_str(), &hints, &res);
  if (gai != 0) return base::Failf("listen tcp {}: lookup: {}", display, gai_strerror(gai));
  // Only the first address of the lookup is used, so a name with several addresses listens on one
  // of them.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved at once, because the cleanup calls below may overwrite errno.
    int err = errno;
    ::freeaddrinfo(res);
    return std::unexpected(detail::ListenError("tcp", display, "socket", err));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6only && res->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int err = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return std::unexpected(detail::ListenError("tcp", display, "bind", err));
  }
  ::freeaddrinfo(res);
  if (::listen(fd, 512) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(detail::ListenError("tcp", display, "listen", err));
  }
  sockaddr_storage ss{};
  // Asks the socket for its real address, since port 0 lets the system choose one.
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ListenInfo info;
  std::string ip;
  info.address = detail::FormatAddr(ss, ip, info.port);

  std::lock_guard lk(state_->mu);
  // Shutdown may have begun since the call started. It has already taken the listener list, so a
  // listener added now would never be closed.
  if (state_->shuttingDown) {
    ::close(fd);
    return base::Fail("http: server closed", base::ErrorKind::Unavailable);
  }
  auto l = std::make_shared<Listener>();
  l->fd = fd;
  l->tls = std::move(tls);
  detail::StartWorkers(state_, l);
  state_->listeners.push_back(std::move(l));
  return info;
}

base::Status Server::ListenUnix(const std::string& path, std::string name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, so one as long as sun_path is already too long.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return base::Failf("listen unix {}: bind: invalid argument (path too long)", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A file left by a crashed run would make bind fail.
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(detail::ListenError("unix", path, "socket", errno));
  // The socket file takes the socket's mode at bind, so it exists with 0600 from the start.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(detail::ListenError("unix", path, "chmod", err));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(detail::ListenError("unix", path, "bind", err));
  }
  // From the bind on, the socket file exists, so each failure has to remove it as well as close
  // the socket.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 512) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(detail::ListenError("unix", path, "listen", err));
  }
  std::lock_guard lk(state_->mu);
  if (state_->shuttingDown) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail("http: server closed", base::ErrorKind::Unavailable);
  }
  auto l = std::make_shared<Listener>();
  l->fd = fd;
  l->unix = true;
  l->unixPath = path;
  l->name = std::move(name);
  detail::StartWorkers(state_, l);
  state_->listeners.push_back(std::move(l));
  return {};
}

// Once a shutdown has finished, further calls return success at once, even if the first one ran
// into its deadline. The deadline bounds the wait for open connections.
base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& st = *state_;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lk(st.mu);
    if (st.shutdownDone) return {};
    st.shuttingDown = true;
    st.closing = true;
    // Takes the list out under the lock, so that of two overlapping calls only one closes the
    // sockets.
    listeners.swap(st.listeners);
  }
  // Stop accepting: the waiting workers leave, and the socket files go at once (the listening
  // sockets close with the last worker).
  uint64_t one = 1;
  // An eventfd stays readable until someone reads it, so one write can wake every worker that
  // polls it.
  ssize_t w = ::write(st.wakeFd, &one, sizeof one);
  (void)w;
  {
    std::unique_lock lk(st.mu);
    // The descriptors may be closed only when no worker waits on them any more: a closed number
    // can be reused by the next file opened.
    st.cv.wait(lk, [&] {
      for (auto& l : listeners)
        if (l->idle > 0) return false;
      return true;
    });
  }
  std::deque<std::shared_ptr<detail::Conn>> unserved;
  for (auto& l : listeners) {
    std::lock_guard lk(st.mu);
    ::close(l->fd);
    l->fd = -1;
    if (l->unix) ::unlink(l->unixPath.c_str());
    // Headers read but never taken by a worker: no worker is left to take them.
    for (auto& c : l->ready) unserved.push_back(std::move(c));
    l->ready.clear();
  }
  unserved.clear();  // outside the lock: a connection's end takes it
  listeners.clear();
  // Tell running handlers, and end connections that wait between requests.
  st.cancelBase();
  // Strong references are collected under the lock and used after it, because dropping the last
  // one runs ~Conn, which locks again. lock() gives null for a connection already being destroyed.
  std::vector<std::shared_ptr<detail::Conn>> open;
  {
    std::lock_guard lk(st.mu);
    for (auto& [id, weak] : st.conns)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->CloseIfIdle();
  // These references have to go before the wait below: while they are held no connection can be
  // destroyed, and the table would never become empty.
  open.clear();

  base::Status result;
  {
    std::unique_lock lk(st.mu);
    if (!st.cv.wait_until(lk, deadline, [&] { return st.conns.empty(); })) {
      std::size_t n = st.conns.size();
      for (auto& [id, weak] : st.conns)
        if (auto c = weak.lock()) open.push_back(std::move(c));
      result = base::FailKind(base::ErrorKind::DeadlineExceeded,
                              "http: shutdown: deadline exceeded; closing {} open connection(s)", n);
    }
    // Set even after a timeout, so the destructor does not wait a second time.
    st.shutdownDone = true;
  }
  // Past the deadline: cut what is left; handlers still running see their writes fail.
  for (auto& c : open) c->ForceClose();
  return result;
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lk(state_->mu);
  return state_->conns.size();
}

// The kind alone is not enough, as other errors may carry AlreadyExists too; the text tells a
// taken address apart, and the comparison is case-sensitive.
bool IsAddrInUse(const base::Error& err) {
  return err.Is(base::ErrorKind::AlreadyExists) && err.Message().find("address already in use") != std::string::npos;
}

}  // namespace corvd::http
