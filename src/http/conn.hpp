#pragma once
// The server's shared state and its connections (internal to the package).
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "http/fd_stream.hpp"
#include "http/hangup_watcher.hpp"
#include "http/server.hpp"
#include "http/tls_server.hpp"

namespace corvd::http::detail {

struct ServerState;

// One accepted connection. Destroying it closes the socket and tells the server.
class Conn {
 public:
  enum class Phase { Idle, Active, Hijacked };

  Conn(std::shared_ptr<ServerState> server, int fd, PeerInfo peer, uint64_t id);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  FdStream& Stream() { return stream_; }
  const PeerInfo& Peer() const { return peer_; }
  PeerInfo& MutablePeer() { return peer_; }
  // The TLS context of the listener that accepted the connection; null for plain ones.
  std::shared_ptr<TlsServerContext> tls;
  ServerState& Server() { return *server_; }

  // Moves to phase p; false when the server is shutting down and the connection must end.
  bool Enter(Phase p);
  // Closes the connection at once when it waits between requests or is a WebSocket.
  void CloseIfIdle();
  void ForceClose() { stream_.Shutdown(); }

 private:
  std::shared_ptr<ServerState> server_;
  FdStream stream_;
  PeerInfo peer_;
  uint64_t id_;
  std::mutex mu_;
  Phase phase_ = Phase::Active;
};

// A listening socket and the workers that accept on it. A worker waits for a connection,
// serves it to its end on its own thread, then waits again; keeping the threads means that a
// connection costs no thread start (nor a fresh allocator arena or random generator), which
// matters for the shim's one connection per line.
struct Listener {
  ~Listener();
  int fd = -1;
  bool unix = false;
  std::string unixPath;
  std::shared_ptr<TlsServerContext> tls;  // set for a TLS listener
  // Guarded by the server's mu: workers waiting for a connection, and workers alive.
  int idle = 0;
  int alive = 0;
};

struct ServerState {
  ServerState(Handler h, ServerOptions o);
  ~ServerState();

  Handler handler;
  ServerOptions options;
  base::Context baseCtx;
  base::CancelFunc cancelBase;
  HangupWatcher watcher;

  int wakeFd = -1;  // wakes the accept threads at shutdown
  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  std::atomic<bool> closing{false};  // shuttingDown, readable without the lock
  bool shutdownDone = false;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::map<uint64_t, std::weak_ptr<Conn>> conns;
  uint64_t nextConnId = 1;
};

// Serves one connection until it ends (runs on the connection's own thread).
void ServeConn(const std::shared_ptr<Conn>& conn);

// host:port (or [host]:port) of an address, with its parts in ip and port.
std::string FormatAddr(const sockaddr_storage& ss, std::string& ip, uint16_t& port);

// Starts the first accepting workers of a listener (with the server's mu held).
void StartWorkers(const std::shared_ptr<ServerState>& st, const std::shared_ptr<Listener>& l);

}  // namespace corvd::http::detail
