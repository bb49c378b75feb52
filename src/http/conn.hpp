#pragma once
// The server's shared state and its connections (internal to the package).
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "http/fd_stream.hpp"
#include "http/hangup_watcher.hpp"
#include "http/request_probe.hpp"
#include "http/server.hpp"
#include "http/tls_server.hpp"

namespace corvd::http::detail {

struct ServerState;
struct Listener;

// Threads one listener may have at all; past it a new connection waits in the backlog until
// a connection ends, rather than the process running out of threads.
constexpr int kMaxWorkers = 1024;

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
  // The listener that accepted it (stream places are counted per listener).
  std::shared_ptr<Listener> listener;
  // Set by the head reader: the bytes it read, and when the first request's header must be in.
  std::string prefetched;
  std::optional<std::chrono::steady_clock::time_point> headerDeadline;
  // The client address counted against maxConnsPerIP ("" when not counted), or whose allowance
  // past it the connection holds; guarded by the server's mu.
  std::string countedIP;
  std::string allowanceIP;
  // Over a cap: answered ServerOptions::connCapReply (busyReply when over the server's), then
  // closed.
  bool overCap = false;
  bool overTotal = false;
  // Holds one of the places ServerOptions::reservedConns keeps: each request is asked about.
  bool inReserve = false;
  // The path of the request being served, for the log of a connection that fails.
  std::string path;
  // The stream place of a WebSocket, held as long as the connection.
  StreamSlot streamSlot;
  // Set once serving began (TLS handshake and accept hook done).
  bool started = false;
  // Set by the head reader when it told the client to go on with its body (100 Continue), so
  // the worker does not tell it again.
  bool continueSent = false;
  // Set when the connection went quiet while workers are scarce: it is to wait in the head
  // reader for its next request until then.
  std::optional<std::chrono::steady_clock::time_point> parkUntil;
  // Set when the end of a reply did not fit the socket: the head reader writes it out, then
  // closes the connection (closeAfterOut) or waits for its next request until parkUntil.
  std::string pendingOut;
  bool closeAfterOut = false;
  ServerState& Server() { return *server_; }
  const std::shared_ptr<ServerState>& ServerShared() const { return server_; }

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
  std::string name;                       // given to its connections' peers
  std::shared_ptr<TlsServerContext> tls;  // set for a TLS listener
  // Guarded by the server's mu: workers waiting for a connection, and workers alive.
  int idle = 0;
  int alive = 0;
  // Guarded by the server's mu: connections whose header the head reader has, waiting for a
  // worker; readyFd (an eventfd) wakes one.
  std::deque<std::shared_ptr<Conn>> ready;
  int readyFd = -1;
  // Guarded by the server's mu: long-lived streams open on this listener.
  std::size_t streams = 0;
  bool failed = false;  // its accept failed for good (reported once)
};

// True once bytes (the start of a request) hold a whole header, or enough for the worker to
// refuse them: limit bytes, a request line past any served, or no method at all.
bool HeaderIn(std::string_view bytes, std::size_t limit);
// HeaderIn, and with opts.bodyOffWorkers set the body too, as far as a probe of these bytes
// (fed the same bytes, and more, each time) tells.
bool RequestIn(std::string_view bytes, const ServerOptions& opts, RequestProbe* probe);

// Gives s exactly this capacity when it has less (a string's own growth may double it).
void ReserveExactly(std::string& s, std::size_t capacity);

enum class HeadRead { Ready, Waiting, Closed };
// Reads what a fresh connection has sent so far, without waiting, into its prefetched bytes:
// Ready when a worker can take it now, Closed when it ended without a byte.
HeadRead ReadWhatIsThere(Conn& conn, const ServerOptions& opts);

// Waits for the first request header of connections on one thread (after their TLS handshake,
// which it runs too), so that a client that is slow to send it holds no worker; hands each
// connection to a worker of its listener once the header is in (or the connection has a fault
// for the worker to answer).
class HeadReader {
 public:
  HeadReader();
  ~HeadReader();
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;
  // Runs until the server's wake descriptor signals the shutdown (on its own thread).
  void Run(const std::shared_ptr<ServerState>& st);
  // Takes a freshly accepted connection; it must send its first byte by firstByteDeadline. A
  // connection of a TLS listener that has not shaken hands yet must be done by handshakeDeadline.
  void Add(std::shared_ptr<Conn> conn, std::chrono::steady_clock::time_point firstByteDeadline,
           std::optional<std::chrono::steady_clock::time_point> handshakeDeadline = std::nullopt);
  // Takes a connection with conn->pendingOut to write; the client must take a byte of it at
  // least every writeTimeout. Then as conn->closeAfterOut and conn->parkUntil say.
  void AddWriter(std::shared_ptr<Conn> conn);
  // How many bytes a connection's first read (at accept) may take now: its allowance, or a
  // header read's step while the budget has room.
  std::size_t HeaderReadRoom(const ServerOptions& opts);

 private:
  struct Entry {
    std::shared_ptr<Conn> conn;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point firstByteDeadline;
    bool gotByte = false;
    bool handshaking = false;
    bool wantWrite = false;  // waiting for room to write, not for bytes
    // Writing out the end of a reply (from outOff), then closing or reading on.
    bool writing = false;
    std::string out;
    std::size_t outOff = 0;
    std::chrono::steady_clock::time_point writeSince;
    bool closeAfterOut = false;
    // With bodies read off the workers: how far the request is in, whether it was told to go
    // on with its body, and whether it reads no more for now (the budget is spent).
    std::unique_ptr<RequestProbe> probe;
    std::chrono::steady_clock::time_point firstByteAt;
    bool continueSent = false;
    bool paused = false;
  };
  enum class Step { Wait, Ready, Done };
  // Takes what the connection has sent (shaking hands first for TLS).
  Step Advance(Entry& e, const ServerOptions& opts, std::vector<char>& scratch);
  // Writes what the socket takes of a writing entry's bytes; Done on failure or after the last
  // byte of a reply that ends the connection.
  Step WriteOut(Entry& e, const ServerOptions& opts);
  // When a writing entry's client has taken too little of its reply.
  static std::chrono::steady_clock::time_point WriteDeadline(Entry& e, const ServerOptions& opts);
  // Watches the entry's socket for what it waits for.
  void Watch(int fd, Entry& e, bool wantWrite);
  // A new request's probe (with bodies read off the workers), and its 100 Continue when the
  // bytes at hand already ask for one; false when the connection is done.
  bool StartRequest(Entry& e, const ServerOptions& opts);
  bool MaybeContinue(Entry& e);
  // Stops reading an entry while the budget is spent, and starts again.
  void Pause(int fd, Entry& e);
  void Resume(int fd, Entry& e);
  // What a paused entry's events mean: Done at a hang-up, or at the end of the client's side
  // when what is still unread cannot finish its body.
  Step PausedEvent(int fd, Entry& e, uint32_t events);
  // Once its header is in, a request's deadline is its read time from its first byte.
  void KeepReadTime(Entry& e, const ServerOptions& opts);
  // The bytes of capacity an entry whose header is in may still add to what the entries hold:
  // a short body may use the whole budget, a longer one all but its last eighth.
  std::size_t BodyRoom(const Entry& e, const ServerOptions& opts) const;
  // The same for a header still being read: the long bodies' share.
  std::size_t HeadRoom(const ServerOptions& opts) const;
  // BodyRoom or HeadRoom, as far as the entry's request is.
  std::size_t Room(const Entry& e, const ServerOptions& opts) const;
  // The part of the budget long bodies may fill (all but its last eighth).
  static std::size_t LongShare(const ServerOptions& opts);
  // What a buffer of this capacity counts against the budget: all past the allowance.
  static std::size_t Charged(std::size_t capacity);
  // Grows an entry's buffer to exactly this capacity, counting it; and lets its count go.
  void Grow(Entry& e, std::size_t capacity);
  void Release(const Entry& e);
  std::mutex mu_;
  int ep_ = -1;
  bool stopped_ = false;
  std::map<int, Entry> entries_;
  std::size_t held_ = 0;  // capacity of the entries' buffers together, past their allowances
};

struct ServerState {
  ServerState(Handler h, ServerOptions o);
  ~ServerState();

  Handler handler;
  ServerOptions options;
  ReplyWaits replyWaits;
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
  // Guarded by mu: open connections per client address (when maxConnsPerIP is set), and open
  // long-lived streams per caller.
  std::map<std::string, std::size_t, std::less<>> connsPerIP;
  std::map<std::string, std::size_t, std::less<>> allowanceUsed;
  std::map<std::string, std::size_t, std::less<>> streamsPerCaller;
  // Guarded by mu: connections over a cap waiting to be answered, and when each address's
  // refusals were last logged.
  std::size_t overCapConns = 0;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> capLogged;
  std::optional<std::chrono::steady_clock::time_point> fullLogged;
  HeadReader heads;
  bool headsStarted = false;  // guarded by mu
  // Guarded by mu: the workers of all listeners, and those of them waiting for a connection.
  int workersAlive = 0;
  int workersIdle = 0;
};

// Takes a stream place on conn's listener for caller (see RequestConn::AcquireStream).
base::Result<StreamSlot> AcquireStreamSlot(const std::shared_ptr<Conn>& conn, std::string_view caller,
                                           std::size_t perCaller);

// The key a client address's caps count under (ServerOptions::capKey, else the address).
std::string CapKey(const ServerOptions& opts, const std::string& ip);

// The connection's place among its peer address's connections (see Request::HoldPeerPlace).
bool HoldPeerPlace(Conn& conn);
void LeavePeerPlace(Conn& conn);

// Serves one connection until it ends (runs on the connection's own thread). Logs and ends
// the connection on any exception rather than letting it end the process.
void ServeConn(const std::shared_ptr<Conn>& conn);

// True when a quiet kept-alive connection should leave its worker: more than half of its
// listener's workers are busy.
bool ShouldPark(Conn& conn);
// True when the head reader can take this connection back from its worker.
bool CanLeaveWorker(Conn& conn);

// Hands a connection whose header the head reader has to a worker of its listener.
void HandToWorker(ServerState& st, std::shared_ptr<Conn> conn);

// After a TLS handshake: notes it in the peer; false when the connection is done (a domain
// validation, which ends once its handshake has shown the certificate).
bool TlsEstablished(Conn& conn);

// host:port (or [host]:port) of an address, with its parts in ip and port.
std::string FormatAddr(const sockaddr_storage& ss, std::string& ip, uint16_t& port);

// Starts the first accepting workers of a listener (with the server's mu held).
void StartWorkers(const std::shared_ptr<ServerState>& st, const std::shared_ptr<Listener>& l);

}  // namespace corvd::http::detail
