// Clients that never read their replies, and request framing that would grow the server without
// end: each costs a bounded amount of memory and a worker for at most the write deadline, and
// ordinary requests are answered meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;
using namespace corvd::http;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::atomic<int> floodsEnded{0};

Router& Routes() {
  static Router* r = [] {
    auto* r = new Router;
    r->Get("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("fine"); });
    // A reply small enough to be written whole when the handler ends.
    r->Get("/small", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(8 << 10, 's')); });
    // A reply that goes out while its handler runs.
    r->Get("/big", [](ResponseWriter& w, Request&) {
      const std::string piece(16 << 10, 'b');
      for (int i = 0; i < 256; ++i)
        if (!w.Write(piece)) return;
    });
    r->Post("/body",
            [](ResponseWriter& w, Request& req) {
              auto st = req.LoadBody();
              // A second read gives the first one's answer, never a body read anew.
              auto again = req.LoadBody();
              if (!st || !again) {
                w.WriteHeader(!st && IsBodyTooLarge(st.error()) && !again && IsBodyTooLarge(again.error()) ? 413 : 400);
                return;
              }
              (void)w.Write(std::to_string(req.Body().size()));
            },
            {.readsOwnBody = true});
    // A WebSocket that sends until its client stops taking frames.
    r->Get("/flood", [](ResponseWriter& w, Request& req) {
      auto ws = req.AcceptWebSocket(w);
      if (!ws) return;
      const std::string frame(64 << 10, 'f');
      while ((*ws)->WriteText(frame)) {
      }
      ++floodsEnded;
    });
    return r;
  }();
  return *r;
}

std::size_t RssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

bool RaiseFdLimit(rlim_t want) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, want);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur >= want;
}

int UnixConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request on its own connection to the socket at path and reads until the server closes.
std::string UnixExchange(const std::string& path, const std::string& request) {
  int fd = UnixConnect(path);
  if (fd < 0) return {};
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// Bytes the peer has sent that fd has not read.
int Unread(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// Clients that ask for replies and never read them.
class NonReaders {
 public:
  ~NonReaders() {
    for (int fd : fds_) ::close(fd);
  }
  void Open(const std::string& path, int n, const std::string& request) {
    for (int i = 0; i < n; ++i) {
      int fd = UnixConnect(path);
      if (fd < 0) continue;
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  std::size_t Size() const { return fds_.size(); }
  // Waits until each client has at least bytes of its replies waiting unread.
  bool WaitFilled(int bytes) {
    for (int i = 0; i < 600; ++i) {
      bool all = true;
      for (int fd : fds_) all = all && Unread(fd) >= bytes;
      if (all) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  std::vector<int> fds_;
};

std::string Pipelined(const std::string& path, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  return out;
}

const std::string kOrdinary = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

struct UnixServer {
  explicit UnixServer(ServerOptions opts) : server(Routes().AsHandler(), std::move(opts)) {
    EXPECT_TRUE(server.ListenUnix(path).has_value());
  }
  corvd::testing::TempDir dir{"slow-reader"};
  std::string path = dir / "s";
  Server server;
};

}  // namespace

// One chunk-size line that never ends: the server refuses it after a few KiB instead of keeping
// what the client sends.
TEST(SlowReader, AnEndlessChunkSizeLineIsRefusedWithoutGrowingTheServer) {
  Server server(Routes().AsHandler());
  auto l = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  const std::size_t before = RssBytes();
  corvd::http::testing::RawConn c(l->port);
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Send("POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;e="));
  const std::string block(kMiB, 'x');
  std::size_t sent = 0;
  std::string got;
  // Up to 200 MiB, reading the answer as it comes.
  while (sent < 200 * kMiB && got.empty() && !c.ClosedByPeer()) {
    if (!c.Send(block)) break;
    sent += block.size();
    got = c.ReadUntil("\r\n\r\n", 1ms);
  }
  got = c.ReadUntil("\r\n\r\n", 10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got.substr(0, 100);
  EXPECT_LT(sent, 200 * kMiB);
  const std::size_t after = RssBytes();
  EXPECT_LT(after > before ? after - before : 0, 32 * kMiB);
  // The server goes on.
  corvd::http::testing::RawConn ok(l->port);
  ok.Send(kOrdinary);
  EXPECT_NE(ok.ReadAll(10s).find("fine"), std::string::npos);
}

// A body read that failed is not read again as if it were empty.
TEST(SlowReader, AFailedBodyReadStaysFailed) {
  Server server(Routes().AsHandler(), ServerOptions{.maxBodyBytes = 1024});
  auto l = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  struct Case {
    std::string name, framing, body;
  } cases[] = {
      {"declared length", "Content-Length: 2000\r\n", std::string(2000, 'a')},
      {"chunked", "Transfer-Encoding: chunked\r\n", "800\r\n" + std::string(2048, 'a') + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvd::http::testing::RawConn conn(l->port);
    conn.Send("POST /body HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" + c.body);
    std::string got = conn.ReadUntil("\r\n\r\n", 10s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got.substr(0, 100);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
  }
}

// Clients whose replies were made and wait for them to read: they wait off the workers, in
// bounded memory. On a Unix socket, whose buffers are smaller than loopback TCP's, so that 1,100
// of them fill theirs without pressing on the host's TCP memory.
TEST(SlowReader, ClientsThatNeverReadTheirRepliesHoldNoWorker) {
  if (!RaiseFdLimit(4096)) GTEST_SKIP() << "too few file descriptors for both ends of 1,100 connections";
  // Without leaving their workers, they would keep them for an hour.
  UnixServer s(ServerOptions{.writeTimeout = 3600s});
  [[maybe_unused]] const std::size_t before = RssBytes();  // not measured under AddressSanitizer
  NonReaders idle;
  idle.Open(s.path, 1100, Pipelined("/small", 40));
  ASSERT_EQ(idle.Size(), 1100u);
  ASSERT_TRUE(idle.WaitFilled(100 << 10));
  std::string got = UnixExchange(s.path, kOrdinary);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 100);
  EXPECT_NE(got.find("fine"), std::string::npos);
  [[maybe_unused]] const std::size_t after = RssBytes();
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator (red zones, freed memory held back) grows any process past it.
  EXPECT_LT(after > before ? after - before : 0, 32 * kMiB);
#endif
  EXPECT_GE(s.server.OpenConnections(), 1100u);  // still connected, waiting for their clients
}

// With a short write deadline every such client is disconnected, those whose reply's handler
// still runs as well as those whose reply was made, over TCP as over the Unix socket.
TEST(SlowReader, ClientsThatNeverReadAreDisconnectedAfterTheWriteDeadline) {
  if (!RaiseFdLimit(4096)) GTEST_SKIP() << "too few file descriptors for both ends of 1,100 connections";
  UnixServer s(ServerOptions{.writeTimeout = 1s});
  auto l = s.server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  NonReaders made, running;
  made.Open(s.path, 550, Pipelined("/small", 40));
  running.Open(s.path, 550, Pipelined("/big", 1));
  std::vector<std::unique_ptr<corvd::http::testing::RawConn>> overTcp;
  for (int i = 0; i < 20; ++i) {
    overTcp.push_back(std::make_unique<corvd::http::testing::RawConn>(l->port));
    overTcp.back()->Send(Pipelined("/big", 1));
  }
  std::string got = UnixExchange(s.path, kOrdinary);
  EXPECT_NE(got.find("fine"), std::string::npos) << got.substr(0, 100);
  for (int i = 0; i < 1200 && s.server.OpenConnections() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.server.OpenConnections(), 0u);
}

// A WebSocket whose client takes no frames: the writer's send fails at the deadline rather than
// waiting for ever, so a pump that feeds it (the activity feed's) ends.
TEST(SlowReader, AWebSocketWriterToAClientThatDoesNotReadFailsAtTheDeadline) {
  Server server(Routes().AsHandler(), ServerOptions{.writeTimeout = 500ms});
  auto l = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  const int ended = floodsEnded.load();
  corvd::http::testing::RawConn c(l->port);
  c.Send(
      "GET /flood HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  for (int i = 0; i < 600 && floodsEnded.load() == ended; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(floodsEnded.load(), ended + 1);
}
