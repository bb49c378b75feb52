#pragma once
// Server: serves one handler on TCP and Unix-domain listeners. Each accepted connection runs
// on its own thread with blocking I/O and keep-alive; a handler may block as long as it needs.
// While a handler runs, a watcher cancels the request's Context within moments when the
// client hangs up. A handler that throws gets a 500 answer and the server goes on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/tls.hpp"

namespace corvd::http {

struct ServerOptions {
  // Time allowed to read one request's header, and its body when the handler loads it.
  std::chrono::milliseconds readTimeout{15000};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  // Every write to a client: a client that takes no byte of it for this long is disconnected,
  // so one that never reads holds a worker no longer.
  std::chrono::milliseconds writeTimeout{30000};
  // A client with reply bytes waiting must take them at this many bytes a second on average
  // over the time they wait, once a reply has waited replyGrace in all; a slower one is
  // disconnected. 0: no such pace (writeTimeout alone applies).
  std::size_t minReplyBytesPerSecond = 0;
  std::chrono::milliseconds replyGrace{10000};
  // What replies may hold for their clients on all connections together: per connection the
  // larger of what waits to be written (a handler's write, the end of a reply written off the
  // workers) and what its handler holds for its reply (HoldReplyBytes). Past it the waiting
  // replies whose clients have gone longest without taking any of them are cut off (their
  // connections closed) until the rest fit. 0: no budget.
  std::size_t replyBudget = 0;
  // The kernel's send buffer of each accepted TCP connection (0: the system's, which grows with
  // the connection to megabytes). Fixed, what a client does not read waits where the budget and
  // the pace above see it, not in the kernel.
  int sendBuffer = 0;
  // A TLS handshake must be done this long after the connection was accepted; it runs off the
  // workers, as a plain connection's wait for its first header does.
  std::chrono::milliseconds handshakeTimeout{10000};
  // The request line and header must be complete this long after their first byte (and
  // within readTimeout); a slower client is disconnected.
  std::chrono::milliseconds headerTimeout{10000};
  // A body must arrive at this many bytes a second on average once bodyGrace has passed since
  // the handler began reading it; a slower client is disconnected.
  std::size_t minBodyBytesPerSecond = 1024;
  std::chrono::milliseconds bodyGrace{10000};
  // A request whose body is at most this long is read whole off the workers, as its header is,
  // before a worker takes it; a longer one goes to a worker once this much of it is in. So a
  // client that stalls its body holds no worker. 0: a worker reads the body when its handler
  // asks (and a stalled body keeps it for as long as minBodyBytesPerSecond allows).
  std::size_t bodyOffWorkers = 0;
  // What requests still being read off the workers (their headers, and their bodies where
  // bodyOffWorkers is set) may hold together, past the few KiB each connection always may; past
  // it they read no more until others have gone on (their read deadline still runs). Headers
  // and long bodies may fill all but the last eighth, which short bodies keep.
  std::size_t bodyOffWorkersBudget = std::size_t{256} << 20;
  // The whole request header (request line and fields); past it 431. One field is always
  // shorter than 64 KiB.
  std::size_t maxHeaderBytes = 64 << 10;
  // Connections one client address may hold open on a TCP listener (0: no limit). A further one
  // is answered connCapReply once its request header is in (or capReplyTime has passed), then
  // closed; the refusals of an address are logged once a minute.
  std::size_t maxConnsPerIP = 0;
  // Connections past maxConnsPerIP an address may still open, pending their first request
  // (0 for none): a trusted proxy's, so that idle sockets of others on its address cannot take
  // the places of the clients it forwards. Such a connection takes no place of its address
  // unless its request asks for one (Request::HoldPeerPlace), which fails while they are taken.
  std::function<std::size_t(const std::string& ip)> connAllowance;
  Response connCapReply{429, {{"Retry-After", "10"}}, "too many open connections\n"};
  // The key a client address counts under for maxConnsPerIP and the stream places (the guard:
  // an IPv6 address's /64, which one client holds whole); the address itself when unset.
  std::function<std::string(const std::string& ip)> capKey;
  std::chrono::milliseconds capReplyTime{2000};
  // Long-lived streams (event streams, WebSockets) one caller may hold open at once; past it 429.
  // A caller is the client's address unless the route names one or the identify hook named the
  // peer (each identity is a caller of its own); other local clients (loopback, the Unix socket)
  // share their address, so only maxStreams bounds them.
  std::size_t maxStreamsPerCaller = 64;
  // Long-lived streams of one listener together; past it 503 with Retry-After. 0: half of the
  // listener's workers, so ordinary requests always find one.
  std::size_t maxStreams = 0;
  // Threads that serve connections, all listeners together (0: up to 1,024 on each listener).
  // Past it a connection waits until one is free: accepted ones in the head reader, new ones in
  // the listening socket's backlog.
  int maxWorkers = 0;
  // Connections open at once on all listeners together (0: no limit). One past it is answered
  // busyReply once its request header is in (or capReplyTime has passed), then closed.
  std::size_t maxConns = 0;
  // Of maxConns, the last this many are kept for requests reserveAdmits lets in (the guard's
  // operator and signed-in callers): a connection that takes one of them must send its first
  // request within capReplyTime, and each of its requests that reserveAdmits refuses is
  // answered busyReply and the connection closed.
  std::size_t reservedConns = 0;
  std::function<bool(const Request&)> reserveAdmits;
  Response busyReply{503, {{"Retry-After", "5"}}, "too many open connections; try again later\n"};
  // The body limit of requests whose route sets none.
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  // Called for each accepted connection before anything is read; a returned response refuses
  // the peer: it is sent (after the request header has been read) and the connection closed.
  std::function<std::optional<Response>(const PeerInfo&)> acceptHook;
  // Called once for each accepted connection, before anything of it is read; what it returns
  // is the peer's identity (PeerInfo::identity) until the connection closes, whatever becomes of
  // the process that made it. Runs on the accepting worker.
  std::function<std::string(const PeerInfo&)> identify;
  // The parent of every request's Context.
  base::Context baseContext = base::Context::Background();
  // Called once for a listener whose accept fails in a way no retry cures (that listener then
  // serves nothing more), with whether it is a Unix-domain socket and the error; never during
  // Shutdown. Runs on a worker thread.
  std::function<void(bool unixSocket, const base::Error& err)> onListenerFailed;
};

struct ListenInfo {
  std::string address;  // "127.0.0.1:8765", with the port actually bound
  uint16_t port = 0;
};

namespace detail {
struct ServerState;
class TlsServerContext;
}  // namespace detail

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down with a short deadline when Shutdown was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host:port (port 0 picks a free one) and starts serving it. An address that is
  // taken fails with an error for which IsAddrInUse holds. An empty host is every interface:
  // IPv4, and IPv6 on the same port where the host has it (the IPv4 address is returned).
  base::Result<ListenInfo> ListenTCP(std::string_view host, uint16_t port);
  // Like ListenTCP, with TLS on every connection; the same handler serves it. Requests from it
  // carry PeerInfo::tls.
  base::Result<ListenInfo> ListenTLS(std::string_view host, uint16_t port, TlsOptions tls);
  // Listens on a Unix-domain socket at path (a stale file there is removed first); the socket
  // file is created with mode 0600. Requests from it report the remote address "@", and name as
  // their listener (PeerInfo::listener).
  base::Status ListenUnix(const std::string& path, std::string name = {});

  // Stops accepting, cancels every request's Context, closes idle connections, waits for
  // running ones until the deadline, then closes what is left. Returns by the deadline; fails
  // with DeadlineExceeded when connections had to be cut. Removes the Unix socket files.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);
  base::Status Shutdown(std::chrono::milliseconds timeout) {
    return Shutdown(std::chrono::steady_clock::now() + timeout);
  }

  // Connections open right now (including WebSockets).
  std::size_t OpenConnections() const;

 private:
  base::Result<ListenInfo> ListenTcpWith(std::string_view host, uint16_t port,
                                         std::shared_ptr<detail::TlsServerContext> tls, bool v6only = false);
  std::shared_ptr<detail::ServerState> state_;
};

// True for the ListenTCP error of an address already in use.
bool IsAddrInUse(const base::Error& err);

}  // namespace corvd::http
