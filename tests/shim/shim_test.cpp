// The shim: its HTTP client, its input lines, its error lines, and whole runs against a fake
// daemon (stdout lines, keep-alive and re-initialization, audited routing, the wait for a call
// held for approval).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "shim/daemon_link.hpp"
#include "shim/daemon_wire.hpp"
#include "shim/line_reader.hpp"
#include "shim/runner.hpp"
#include "shim/transport.hpp"
#include "support/store.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

TEST(TcpAddr, HostAndPortOfTheGatewayURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8765/", "127.0.0.1:8765"},
      {"https://gw.example", "gw.example:80"},
      {"localhost:9/x/y", "localhost:9"},
      {"http://h", "h:80"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(shim::tcpAddr(url), want) << url;
}

TEST(FriendlyShimError, FirstMatchingRowDecides) {
  const std::string start = "\n       Start it: corvd service start\n       Or run:   corvd serve";
  const struct {
    std::string err, gateway, want;
  } cases[] = {
      {"dial tcp 127.0.0.1:1: connect: connection refused", "localhost:8765",
       "corvd: gateway not running on localhost:8765" + start},
      // The address the shim dials, whatever the port or the socket.
      {"dial tcp 127.0.0.1:9123: connect: connection refused", "127.0.0.1:9123",
       "corvd: gateway not running on 127.0.0.1:9123" + start},
      {"dial unix /tmp/.corvd-door/gateway.sock: connect: connection refused", "/tmp/.corvd-door/gateway.sock",
       "corvd: gateway not running on /tmp/.corvd-door/gateway.sock" + start},
      {"dial tcp: lookup nope: no such host", "nope:8765",
       "Corvendal gateway is unreachable (network error). Check that corvd serve is running."},
      {"read status line: i/o timeout", "localhost:8765",
       "Corvendal gateway timed out. It may be overloaded or not running."},
      {"read body: connection reset by peer", "localhost:8765",
       "Corvendal gateway closed the connection unexpectedly. Try restarting: corvd serve"},
      {"gateway returned 500: boom", "localhost:8765", "Corvendal: gateway returned 500: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(shim::friendlyShimError(base::Error(c.err), c.gateway), c.want) << c.err;
}

// The shim names a store the daemon's start would refuse, with the same reason: a file that
// cannot be a database, a header no database has, a folder in its place, an empty file beside a
// log that holds pages. Anything else (no file, an empty one, a database) leaves the usual message.
TEST(FriendlyShimError, ADamagedStoreIsNamedWithTheWayOut) {
  corvd::testing::TempDir dir;
  const std::string path = dir.Path() + "/corvd.db";
  const std::string magic("SQLite format 3\0", 16);
  std::string badPageSize = magic + std::string(84, '\0');
  badPageSize[16] = 0x12;  // 0x1200: not a power of two
  const struct {
    std::optional<std::string> content;
    std::string reason;  // "" when nothing is named
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {std::string(4096, 'x'), "file is not a database"},
      {"SQLite", "file is not a database"},
      {magic + std::string(20, '\0'), "file is not a database: it is only 36 bytes long"},
      {badPageSize, "file is not a database: its header is damaged (page size 4608)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
    const std::string note = shim::damagedStoreNote(path);
    EXPECT_EQ(note.empty(), c.reason.empty()) << (c.content ? c.content->substr(0, 16) : "no file") << note;
    if (c.reason.empty()) continue;
    EXPECT_EQ(note, "its store " + path + " cannot be read (" + c.reason +
                        "), so it stops at every start (the file is left as it is).\n"
                        "       To start afresh with an empty store, move it aside (keep the copy to recover from):\n"
                        "         mv " +
                        path + " " + path +
                        ".damaged\n"
                        "       Then run:   corvd serve");
    EXPECT_EQ(
        shim::friendlyShimError(base::Error("dial tcp 127.0.0.1:1: connect: connection refused"), "127.0.0.1:1", note),
        "corvd: gateway not running on 127.0.0.1:1: " + note);
    // Only a daemon that is not running is explained by its store.
    EXPECT_EQ(shim::friendlyShimError(base::Error("gateway returned 500: boom"), "127.0.0.1:1", note),
              "Corvendal: gateway returned 500: boom");
    EXPECT_EQ(*base::ReadFile(path), *c.content);
  }
  EXPECT_EQ(shim::damagedStoreNote(""), "");

  // Forms that are not a file's content: each named, the way out moving the log too.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_NE(shim::damagedStoreNote(path).find("cannot be read (it is not a database file but a folder)"),
            std::string::npos);
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary).flush();
  std::ofstream(path + "-wal", std::ios::binary) << std::string(4096 + 56, 'w');
  const std::string note = shim::damagedStoreNote(path);
  EXPECT_NE(note.find("cannot be read (the file is empty but its write-ahead log holds 4152 bytes of its pages, "
                      "their only copy)"),
            std::string::npos)
      << note;
  EXPECT_NE(note.find("mv " + path + " " + path + ".damaged && mv " + path + "-wal " + path + ".damaged-wal"),
            std::string::npos)
      << note;
  EXPECT_EQ(*base::ReadFile(path + "-wal"), std::string(4096 + 56, 'w'));
}

TEST(ErrorLine, KeepsTheIdAsItCame) {
  base::Error e("gateway returned 502: bad");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"x"})", "7"},
      {R"({"jsonrpc":"2.0","id":"7","method":"x"})", R"("7")"},
      {R"({"jsonrpc":"2.0","method":"notifications/x"})", "null"},
      {"not json", "null"},
      // A line that cannot be read as a whole keeps the id it shows.
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"s":"\ud83d"}, oops})", "12"},
      {R"({"jsonrpc":"2.0","id":"k-3","method":"tools/call","params":{)", R"("k-3")"},
      {R"({"jsonrpc":"2.0","params":{"id":4},"method":)", "null"},
  };
  for (const auto& [line, id] : cases) {
    EXPECT_EQ(shim::jsonRPCErrorLine(line, e, "localhost:8765"),
              R"({"jsonrpc":"2.0","id":)" + id +
                  R"(,"error":{"code":-32603,"message":"Corvendal: gateway returned 502: bad"}})"
                  "\n");
  }
}

// Writes text into a pipe from a thread of its own; returns the read end.
base::UniqueFd Feed(std::string text) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread([fd = p[1], text = std::move(text)] {
    (void)base::WriteAll(fd, text);
    ::close(fd);
  }).detach();
  return base::UniqueFd(p[0]);
}

TEST(LineReader, OneMebibyteHoldsALineWithItsLineFeed) {
  std::string fits(shim::kMaxLineBytes - 1, 'a');
  auto in = Feed(fits + "\n" + "b\r\nlast");
  shim::LineReader r(in.Get(), shim::kMaxLineBytes);
  auto l1 = r.Next();
  ASSERT_TRUE(l1 && *l1);
  EXPECT_EQ((*l1)->size(), fits.size());
  EXPECT_EQ(**r.Next(), "b");
  EXPECT_EQ(**r.Next(), "last");
  EXPECT_FALSE(*r.Next());

  auto tooLong = Feed(std::string(shim::kMaxLineBytes, 'a') + "\n");
  shim::LineReader r2(tooLong.Get(), shim::kMaxLineBytes);
  auto bad = r2.Next();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bufio.Scanner: token too long");
}

// A TCP listener that answers every connection with a fixed text after reading the request head.
class RawServer {
 public:
  explicit RawServer(std::string reply, std::chrono::milliseconds delay = 0ms) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.Get(), 8), 0);
    socklen_t l = sizeof a;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), delay] {
      int c = ::accept(fd_.Get(), nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      request_ = head;
      std::this_thread::sleep_for(delay);
      (void)base::WriteAll(c, reply);
      ::close(c);
    });
  }
  ~RawServer() {
    ::shutdown(fd_.Get(), SHUT_RDWR);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request_;

 private:
  base::UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

// Answers every request of a connection with reply; counts the connections it took. closeAfter:
// closes after each reply; dropSecond: reads the second request of a connection and closes
// without a reply.
class LoopServer {
 public:
  LoopServer(std::string reply, bool closeAfter, bool dropSecond) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.Get(), 8), 0);
    socklen_t l = sizeof a;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), closeAfter, dropSecond] {
      for (;;) {
        int c = ::accept(fd_.Get(), nullptr, nullptr);
        if (c < 0) return;
        ++connections;
        std::string in;
        char buf[4096];
        for (int served = 0;; ++served) {
          // One request: the head, then a body of its Content-Length.
          std::size_t end;
          while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
          }
          if (end == std::string::npos) break;
          std::size_t length = 0;
          if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end)
            length = std::stoul(in.substr(at + 16));
          while (in.size() < end + 4 + length) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
          }
          in.erase(0, std::min(in.size(), end + 4 + length));
          if (dropSecond && served == 1) break;
          (void)base::WriteAll(c, reply);
          if (closeAfter) break;
        }
        ::close(c);
      }
    });
  }
  ~LoopServer() {
    ::shutdown(fd_.Get(), SHUT_RDWR);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> connections{0};

 private:
  base::UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

// How the link keeps or renews its connection to the daemon, by how the daemon answers.
struct ReuseCase {
  std::string name, reply;
  bool closeAfter, dropSecond;
  int connections;
};
const std::vector<ReuseCase>& ReuseCases() {
  static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  static const std::vector<ReuseCase> cases = {
      {"kept", ok, false, false, 1},
      {"chunked reply kept", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, false,
       1},
      {"chunks with an extension kept",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=y\r\no\r\n1\r\nk\r\n0\r\n\r\n", false, false, 1},
      {"the daemon closes after each reply", ok, true, false, 3},
      {"the daemon asks to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, false,
       3},
      {"a reply read to the end of the stream", "HTTP/1.1 200 OK\r\n\r\nok", true, false, 3},
      {"an HTTP/1.0 reply", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false, 3},
      // A kept connection closed before any byte of the reply: sent again on a new one (each
      // connection of this server drops its second request: lines 2 and 3 each take a new one).
      {"closed before the reply", ok, false, true, 3},
  };
  return cases;
}

// One exchange of the relay's link, driven by a poll loop as the shim drives it.
struct Reply {
  int status = 0;
  std::string body;
  std::optional<int64_t> approvalTimeoutSeconds;
};
base::Result<Reply> Drive(shim::DaemonLink& link, std::string_view body, std::chrono::milliseconds limit = 5000ms) {
  link.Start("POST", "/agent/x", "X-CORVD-Session: s\r\n", body, limit, limit);
  while (!link.Done()) {
    pollfd p = link.PollFor();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(link.Deadline() - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    link.Advance(n > 0 ? p.revents : 0);
  }
  auto r = link.Take();
  if (!r) return std::unexpected(r.error());
  return Reply{r->status, std::string(r->body), r->approvalTimeoutSeconds};
}

TEST(DaemonLink, KeepsItsConnectionWhileTheDaemonDoesAndReadsEveryFraming) {
  for (const auto& c : ReuseCases()) {
    LoopServer srv(c.reply, c.closeAfter, c.dropSecond);
    shim::DaemonLink link("tcp", srv.URL() + "/", "");
    for (int i = 0; i < 3; ++i) {
      auto r = Drive(link, "{}");
      ASSERT_TRUE(r) << c.name << " " << i << ": " << r.error().Message();
      EXPECT_EQ(r->body, "ok") << c.name;
      if (c.closeAfter) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(srv.connections.load(), c.connections) << c.name;
  }
}

// Writes the reply one byte at a time, so that every part of it arrives split.
class DribbleServer {
 public:
  explicit DribbleServer(std::string reply) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.Get(), 8), 0);
    socklen_t l = sizeof a;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept(fd_.Get(), nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      for (char ch : reply) {
        (void)base::WriteAll(c, std::string_view(&ch, 1));
        std::this_thread::sleep_for(100us);
      }
      ::close(c);
    });
  }
  ~DribbleServer() {
    ::shutdown(fd_.Get(), SHUT_RDWR);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(DaemonLink, RepliesThatArriveByteByByteAndHostileOnes) {
  struct Case {
    std::string name, reply;
    std::string body, error;  // error: the start of the failure's text
    int status = 200;
    std::optional<int64_t> approval;
  } cases[] = {
      {"by length", "HTTP/1.1 200 OK\r\nX-CORVD-Approval-Timeout: 7\r\nContent-Length: 5\r\n\r\nhello", "hello", "",
       200, 7},
      {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello-extra", "hello", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", ""},
      {"chunks with an extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia",
       ""},
      {"to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}", "{\"a\":1}", ""},
      // Only a reply that may keep the connection goes without the body its status forbids.
      {"an HTTP/1.0 no-content reply read to the end", "HTTP/1.0 204 No Content\r\n\r\nrest", "rest", "", 204},
      {"malformed status", "garbage\r\n\r\n", "", "malformed status line: \"garbage\\r\\n\""},
      {"bad status", "HTTP/1.1 abc OK\r\n\r\n", "", "parse status: "},
      {"head cut", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "", "read headers: EOF"},
      {"body cut", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", "", "read body: unexpected EOF"},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "", "read body: content length"},
      {"chunk size past any integer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n",
       "", "read body: parse chunk size"},
      {"chunk past the body limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nab", "",
       "read body: response body too large"},
      {"negative chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", "",
       "read body: parse chunk size \"-1\""},
      {"chunk size not a number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "",
       "read body: parse chunk size \"zz\": strconv.ParseInt: parsing \"zz\": invalid syntax"},
      {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "", "read body: unexpected EOF"},
  };
  for (const auto& c : cases) {
    DribbleServer srv(c.reply);
    shim::DaemonLink link("tcp", srv.URL(), "");
    auto r = Drive(link, "{}");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->body, c.body) << c.name;
      EXPECT_EQ(r->status, c.status) << c.name;
      EXPECT_EQ(r->approvalTimeoutSeconds, c.approval) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
    }
  }
}

TEST(DaemonLink, SendsOneRequestHeadWithItsLengthAndNoClose) {
  RawServer srv("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  shim::DaemonLink link("tcp", srv.URL() + "/", "");
  auto r = Drive(link, "{}");
  ASSERT_TRUE(r) << r.error().Message();
  const std::string request = srv.request_;
  EXPECT_TRUE(request.starts_with("POST /agent/x HTTP/1.1\r\nHost: 127.0.0.1:")) << request;
  EXPECT_NE(request.find("\r\nX-CORVD-Session: s\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Length: 2\r\n"), std::string::npos) << request;
  // Nothing asks the daemon to close: the connection may serve the next line.
  EXPECT_EQ(request.find("Connection:"), std::string::npos) << request;
}

TEST(DaemonLink, DialFailuresAndTimeoutsReadLikeThePlatformsErrors) {
  shim::DaemonLink refused("tcp", "http://127.0.0.1:1", "");
  auto r = Drive(refused, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  shim::DaemonLink missing("unix", "http://corvd", "/nonexistent/corvd.sock");
  r = Drive(missing, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial unix /nonexistent/corvd.sock: connect: no such file or directory");
  RawServer slow("HTTP/1.1 200 OK\r\n\r\n", 1000ms);
  shim::DaemonLink link("tcp", slow.URL(), "");
  r = Drive(link, "{}", 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read status line: i/o timeout");
}

TEST(DaemonLink, ASocketServedByAnotherUserIsRefusedBeforeAnythingIsSent) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  base::UniqueFd a(sv[0]), b(sv[1]);
  EXPECT_TRUE(shim::CheckSocketPeerUser(a.Get(), ::geteuid()));
  auto other = shim::CheckSocketPeerUser(a.Get(), ::geteuid() + 1);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("served by another user"), std::string::npos) << other.error().Message();

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
  // A listener of another user in a folder anyone can write, as under the temporary folder.
  auto dir = std::filesystem::temp_directory_path() / ("corvd-peer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  const std::string path = (dir / "gateway.sock").string();
  int ready[2], got[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(got), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 1) != 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(l, nullptr, nullptr);
    char buf[256];
    ssize_t n = ::read(c, buf, sizeof buf);  // 0 once the client hung up without a byte
    (void)!::write(got[1], &n, sizeof n);
    ::_exit(0);
  }
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  shim::DaemonLink link("unix", "http://corvd", path);
  auto resp = Drive(link, "{}", 3000ms);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("served by another user (uid 65534)"), std::string::npos)
      << resp.error().Message();
  ssize_t received = -1;
  ASSERT_EQ(::read(got[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], got[0], got[1]}) ::close(fd);
  std::filesystem::remove_all(dir);
}

// A daemon on a Unix-domain socket with the shim's routes, whose answers the test sets.
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::filesystem::path& dir) : socket_((dir / "gateway.sock").string()) {
    router_.Get("/api/shim/config/{serverID}", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lk(mu_);
      w.WriteHeader(configStatus);
      (void)w.Write(configBody);
    });
    router_.Post("/agent/{serverID}", [this](http::ResponseWriter& w, http::Request& r) {
      std::function<void(http::ResponseWriter&, const std::string&)> answer;
      {
        std::lock_guard lk(mu_);
        posts.push_back(r.Body());
        sessions.emplace_back(r.headers.Get("X-CORVD-Session"));
        answer = onPost;
      }
      answer(w, r.Body());
    });
    router_.Post("/agent/{serverID}/ping", [this](http::ResponseWriter& w, http::Request&) {
      ++pings;
      w.WriteHeader(200);
    });
    router_.Post("/agent/{serverID}/heartbeat", [this](http::ResponseWriter& w, http::Request&) {
      ++heartbeats;
      w.WriteHeader(heartbeatStatus.load());
    });
    router_.Delete("/agent/{serverID}", [this](http::ResponseWriter& w, http::Request& r) {
      {
        std::lock_guard lk(mu_);
        ends.emplace_back(std::string(r.Param("serverID")) + " " + std::string(r.headers.Get("X-CORVD-Session")));
        endedAfterPosts = posts.size();
      }
      w.WriteHeader(204);
    });
    server_ = std::make_unique<http::Server>(router_.AsHandler());
    EXPECT_TRUE(server_->ListenUnix(socket_));
  }
  ~FakeDaemon() { (void)server_->Shutdown(5s); }

  const std::string& Socket() const { return socket_; }
  std::vector<std::string> Posts() {
    std::lock_guard lk(mu_);
    return posts;
  }

  std::mutex mu_;
  int configStatus = 200;
  std::string configBody = R"({"routing_mode":"standard"})";
  std::function<void(http::ResponseWriter&, const std::string&)> onPost =
      [](http::ResponseWriter& w, const std::string&) { w.WriteHeader(204); };
  std::vector<std::string> posts;
  std::vector<std::string> sessions;
  std::vector<std::string> ends;  // "serverID session" of each DELETE
  std::size_t endedAfterPosts = 0;
  std::atomic<int> pings{0}, heartbeats{0}, heartbeatStatus{200};

 private:
  std::string socket_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

struct RunResult {
  int code = -1;
  std::string out, err;
};

class ShimRun : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = corvd::testing::MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the shim on input with the environment given; the input stays open for keepOpen.
  RunResult Run(std::string input, std::map<std::string, std::string> env, std::vector<std::string> args = {},
                std::chrono::milliseconds keepAlive = 1h, std::chrono::milliseconds timeout = 5000ms,
                std::chrono::milliseconds keepOpen = 0ms) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    std::thread feeder([fd = in[1], input = std::move(input), keepOpen] {
      (void)base::WriteAll(fd, input);
      std::this_thread::sleep_for(keepOpen);
      ::close(fd);
    });
    RunResult res;
    auto drain = [](int fd, std::string* into) {
      return std::thread([fd, into] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) into->append(buf, static_cast<size_t>(n));
        ::close(fd);
      });
    };
    std::thread outReader = drain(out[0], &res.out), errReader = drain(err[0], &res.err);
    env.emplace("HOME", dir_.string());
    shim::RunOptions opts;
    opts.args = std::move(args);
    opts.version = "9.9.9";
    opts.in = in[0];
    opts.out = out[1];
    opts.err = err[1];
    opts.env = [env](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    opts.daemonSocket = [this] { return (dir_ / "no-daemon.sock").string(); };
    opts.workDir = "/work/here";
    opts.keepAlive = keepAlive;
    opts.timeout = timeout;
    opts.stopFd = stopFd_;
    res.code = shim::Run(opts);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    feeder.join();
    outReader.join();
    errReader.join();
    return res;
  }

  std::filesystem::path dir_;
  int stopFd_ = -1;  // the signals' descriptor the runs are given
};

TEST_F(ShimRun, WritesEachReplyAsOneLine) {
  FakeDaemon d(dir_);
  d.onPost = [](http::ResponseWriter& w, const std::string& body) {
    if (body.find("\"initialize\"") != std::string::npos) {
      (void)w.Write(R"({"jsonrpc":"2.0","id":1,"result":{}})");  // no final line feed
    } else if (body.find("notifications/") != std::string::npos) {
      w.WriteHeader(204);
    } else if (body.find("tools/list") != std::string::npos) {
      (void)w.Write("{\"jsonrpc\":\"2.0\",\"id\":\"l\",\"result\":{\"tools\":[]}}\n");
    } else {
      w.WriteHeader(500);
      (void)w.Write("boom");
    }
  };
  auto r = Run(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
               "\n"
               R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n   \n"
               R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})"
               "\n"
               R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})"
               "\n",
               {{"CORVD_SERVER_ID", "srv"}, {"CORVD_SOCKET_PATH", d.Socket()}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"l\",\"result\":{\"tools\":[]}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32603,\"message\":\"Corvendal: gateway returned "
            "500: boom\"}}\n");
  EXPECT_EQ(d.Posts().size(), 4u);  // the blank line is not sent
  EXPECT_NE(r.err.find("\"msg\":\"shim: using unix socket transport\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"msg\":\"corvd shim starting\",\"version\":\"9.9.9\",\"serverID\":\"srv\""),
            std::string::npos);
}

TEST_F(ShimRun, ALargeReplyAndManyLinesPassWhole) {
  FakeDaemon d(dir_);
  // A reply of several mebibytes (the daemon chunks it) and a hundred lines in one write.
  const std::string big = "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"text\":\"" + std::string(3u << 20, 'x') + "\"}}";
  d.onPost = [&big](http::ResponseWriter& w, const std::string& body) {
    auto id = base::json::RecoverTopLevelMember(body, "id");
    if (id && id->is_int64() && id->get_int64() == 0) {
      (void)w.Write(big.substr(0, big.size() / 2));
      (void)w.Write(big.substr(big.size() / 2));
      return;
    }
    (void)w.Write("{\"id\":" + base::json::Marshal(*id) + "}\n");
  };
  std::string input = "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"tools/call\"}\r\n";
  std::string want = big + "\n";
  for (int i = 1; i <= 100; ++i) {
    input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"tools/list\"}\n";
    want += "{\"id\":" + std::to_string(i) + "}\n";
  }
  auto r = Run(input, {{"CORVD_SERVER_ID", "srv"}, {"CORVD_SOCKET_PATH", d.Socket()}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.size(), want.size());
  EXPECT_TRUE(r.out == want);
  EXPECT_EQ(d.Posts().size(), 101u);
}

TEST_F(ShimRun, StartupFailuresAndFlags) {
  auto noServer = Run("", {});
  EXPECT_EQ(noServer.code, 1);
  EXPECT_NE(noServer.err.find("\"level\":\"ERROR\",\"msg\":\"CORVD_SERVER_ID is required\""), std::string::npos);
  auto noGateway = Run("", {{"CORVD_SERVER_ID", "s"}, {"CORVD_SOCKET_PATH", (dir_ / "missing").string()}});
  EXPECT_EQ(noGateway.code, 1);
  EXPECT_NE(noGateway.err.find("CORVD_GATEWAY_URL is required (no unix socket found)"), std::string::npos);
  auto version = Run("", {}, {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.err, "corvd shim 9.9.9\n");
  auto badFlag = Run("", {}, {"-nope"});
  EXPECT_EQ(badFlag.code, 2);
  FakeDaemon d(dir_);
  auto legacy = Run("", {{"QUILLMERE_SERVER_ID", "old"}, {"CORVD_SOCKET_PATH", d.Socket()}}, {"-server", "new"});
  EXPECT_EQ(legacy.code, 0);
  EXPECT_NE(
      legacy.err.find("corvd shim: DEPRECATION: QUILLMERE_SERVER_ID is deprecated; use CORVD_SERVER_ID instead\n"),
      std::string::npos);
  EXPECT_NE(legacy.err.find("\"serverID\":\"new\""), std::string::npos);
}

TEST_F(ShimRun, KeepAlivePingsThenHeartbeatsAndReinitializesOn410) {
  std::atomic<bool> answered{false};
  FakeDaemon d(dir_);
  d.heartbeatStatus = 410;
  d.onPost = [&answered](http::ResponseWriter& w, const std::string&) {
    // The first answer waits a little, so the keep-alive task's first ping (sent at once)
    // comes while the shim is not yet initialised, however the threads are scheduled.
    if (!answered.exchange(true)) std::this_thread::sleep_for(100ms);
    (void)w.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
  };
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  auto r = Run(init + "\n", {{"CORVD_SERVER_ID", "srv"}, {"CORVD_SOCKET_PATH", d.Socket()}}, {}, 50ms, 5000ms, 400ms);
  EXPECT_EQ(r.code, 0);
  EXPECT_GE(d.pings.load(), 1);
  EXPECT_GE(d.heartbeats.load(), 2);
  auto posts = d.Posts();
  ASSERT_GE(posts.size(), 2u);
  for (const auto& p : posts) EXPECT_EQ(p, init);  // the saved initialize, as sent
  std::lock_guard lk(d.mu_);
  for (const auto& s : d.sessions) EXPECT_EQ(s, d.sessions.front());  // one session id
  EXPECT_NE(r.err.find("shim: gateway restarted, re-initializing session"), std::string::npos);
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");  // re-sent replies are not shown
}

TEST_F(ShimRun, AtTheEndOfInputTheShimEndsItsSession) {
  FakeDaemon d(dir_);
  d.onPost = [](http::ResponseWriter& w, const std::string&) {
    (void)w.Write(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  };
  auto r = Run(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
               "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
               "\n",
               {{"CORVD_SERVER_ID", "srv"}, {"CORVD_SOCKET_PATH", d.Socket()}}, {}, 20ms, 5000ms, 100ms);
  EXPECT_EQ(r.code, 0);
  std::lock_guard lk(d.mu_);
  ASSERT_EQ(d.ends.size(), 1u);
  EXPECT_EQ(d.ends[0], "srv " + d.sessions.front());
  EXPECT_EQ(d.endedAfterPosts, 2u);  // after the last line's exchange
}

TEST_F(ShimRun, AuditedRoutingAnswersEveryLineWithTheFixedError) {
  FakeDaemon d(dir_);
  d.configBody = R"({"routing_mode":"audited","worker_url":"https://acme.example/mcp/srv"})";
  auto r = Run("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/list\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n",
               {{"CORVD_SERVER_ID", "srv"}, {"CORVD_SOCKET_PATH", d.Socket()}});
  EXPECT_EQ(r.out, std::string(shim::kAuditedUnavailableLine) + std::string(shim::kAuditedUnavailableLine));
  EXPECT_NE(r.out.find(R"(Audited MCP unavailable \u2014 cloud)"), std::string::npos);
  EXPECT_TRUE(d.Posts().empty());
}

TEST_F(ShimRun, AConfigurationRouteThatFailsLeavesStandardRouting) {
  FakeDaemon d(dir_);
  d.configStatus = 404;
  auto r = Run("", {{"CORVD_SERVER_ID", "srv"}, {"CORVD_SOCKET_PATH", d.Socket()}});
  EXPECT_NE(r.err.find("shim: config fetch returned 404 (defaulting to standard)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"routing_mode\":\"standard\""), std::string::npos);
}

TEST_F(ShimRun, AToolCallHeldForApprovalIsWaitedForButOtherRequestsTimeOut) {
  FakeDaemon d(dir_);
  // The daemon holds every request 1.5 s and announces an approval time-out of 1 s; the
  // shim's own limit is 1 s.
  d.onPost = [](http::ResponseWriter& w, const std::string& body) {
    std::this_thread::sleep_for(1500ms);
    w.Header().Set("X-CORVD-Approval-Timeout", "1");
    (void)w.Write(body.find("tools/call") != std::string::npos ? "{\"id\":2,\"result\":{}}"
                                                               : "{\"id\":1,\"result\":{}}");
  };
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"tools/list\"}\n";
  auto r = Run(input, {{"CORVD_SERVER_ID", "srv"}, {"CORVD_SOCKET_PATH", d.Socket()}}, {}, 1h, 1000ms);
  // The first line times out before any reply could announce the time-out, the call waits,
  // the list times out again.
  EXPECT_EQ(
      r.out,
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32603,\"message\":\"Corvendal gateway timed out. It may be "
      "overloaded or not running.\"}}\n"
      "{\"id\":2,\"result\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"code\":-32603,\"message\":\"Corvendal gateway timed out. It may "
      "be overloaded or not running.\"}}\n");
}

TEST_F(ShimRun, TheDefaultApprovalTimeoutCoversAHeldCallBeforeAnyAnnouncement) {
  EXPECT_EQ(shim::ToolCallExchangeLimit(120s, shim::kDefaultApprovalTimeoutSeconds), 420s);
}

TEST_F(ShimRun, ALineTooLongEndsTheShim) {
  FakeDaemon d(dir_);
  auto r = Run(std::string(shim::kMaxLineBytes, 'a') + "\n",
               {{"CORVD_SERVER_ID", "srv"}, {"CORVD_SOCKET_PATH", d.Socket()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("\"msg\":\"stdin scanner error\",\"error\":\"bufio.Scanner: token too long\""),
            std::string::npos);
}

TEST_F(ShimRun, ADaemonThatIsDownGetsTheErrorLineWithTheRequestsId) {
  auto r =
      Run("{\"jsonrpc\":\"2.0\",\"id\":\"abc\",\"method\":\"initialize\"}\n{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":"
          "\"x\"}\n",
          {{"CORVD_SERVER_ID", "srv"}, {"CORVD_GATEWAY_URL", "http://127.0.0.1:1/"}});
  EXPECT_EQ(r.code, 0);
  const std::string msg =
      R"("error":{"code":-32603,"message":"corvd: gateway not running on 127.0.0.1:1\n       Start it: corvd service start\n       Or run:   corvd serve"}})";
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":\"abc\"," + msg + "\n{\"jsonrpc\":\"2.0\",\"id\":4," + msg + "\n");
  EXPECT_NE(r.err.find(
                "shim: config fetch error (defaulting to standard): dial tcp 127.0.0.1:1: connect: connection refused"),
            std::string::npos);
}

// A signal ends the daemon's session as the end of input does, also with a call in flight (which
// is dropped, not answered), and the run gives the signal's shell status.
TEST_F(ShimRun, AnEndingSignalEndsTheSessionFirst) {
  struct Case {
    const char* name;
    int sig;
    bool duringCall;  // else while waiting for input
  };
  const Case cases[] = {{"hang-up during a call", SIGHUP, true},
                        {"terminate while idle", SIGTERM, false},
                        {"interrupt while idle", SIGINT, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    stopFd_ = stop[0];
    auto raise = [fd = stop[1], sig = c.sig] {
      const auto b = static_cast<unsigned char>(sig);
      EXPECT_EQ(::write(fd, &b, 1), 1);
    };
    FakeDaemon d(dir_);
    d.onPost = [&](http::ResponseWriter& w, const std::string& body) {
      if (body.find("tools/call") != std::string::npos) {
        raise();
        std::this_thread::sleep_for(1500ms);  // held: the shim does not wait for it
      }
      (void)w.Write(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    };
    std::thread idle;
    std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                        "\n";
    if (c.duringCall) input += "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\"}\n";
    if (!c.duringCall)
      idle = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        raise();
      });
    // The input stays open longer than the run takes: only the signal can end it.
    auto r = Run(input, {{"CORVD_SERVER_ID", "srv"}, {"CORVD_SOCKET_PATH", d.Socket()}}, {}, 1h, 5000ms, 1500ms);
    if (idle.joinable()) idle.join();
    EXPECT_EQ(r.code, 128 + c.sig);
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                     "\n");
    std::lock_guard lk(d.mu_);
    ASSERT_EQ(d.ends.size(), 1u);
    EXPECT_EQ(d.ends[0], "srv " + d.sessions.front());
    ::close(stop[0]);
    ::close(stop[1]);
    stopFd_ = -1;
  }
}

}  // namespace
