// `corvd guard`'s connection caps say so: a connection over its address's cap reads a 429 status
// line with Retry-After and "Corvendal Guard: too many open connections" (after its request
// header, or a silent one after a short wait), then is closed, and the refusals of an address
// are logged once. A trusted proxy on this host has an allowance of its own: 64 idle sockets of
// other local programs leave the clients it forwards served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "guard_fixture.hpp"
#include "guard_forwarder.hpp"
#include "guard_session_upstream.hpp"

namespace corvd::testing {
namespace {

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

std::string PingRequest(int port) {
  const std::string body = kPing;
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Everything the connection sends until it closes (30 s at most).
std::string ReadToEnd(int fd) {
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
  return got;
}

void ExpectTooMany(const std::string& got) {
  EXPECT_TRUE(got.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << got;
  EXPECT_NE(got.find("\r\nRetry-After: 10\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  auto body = Parse(got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4)));
  ASSERT_TRUE(body.is_object()) << got;
  EXPECT_EQ(body.at("error").at("code").to_number<int>(), -32007);
  EXPECT_EQ(body.at("error").at("message").as_string(), "Corvendal Guard: too many open connections");
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An address that is no proxy's (the trusted proxy is elsewhere): past its cap of 4, a
// connection that asks and one that stays silent are both told why, and it is logged once.
TEST_F(Guard, AConnectionOverTheCapReadsWhy) {
  Recorder up;
  Start(up.URL(), {"--max-conns-per-ip", "4", "--trusted-proxy", "10.9.9.9/32"});
  Fds held;
  for (int i = 0; i < 4; ++i) held.fds.push_back(ConnectFrom("127.0.7.1", port_));
  std::this_thread::sleep_for(300ms);
  for (int round = 0; round < 3; ++round) {
    int fd = ConnectFrom("127.0.7.1", port_);
    ASSERT_GE(fd, 0);
    const std::string req = PingRequest(port_);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ExpectTooMany(ReadToEnd(fd));
    ::close(fd);
  }
  // A silent one hears it too, once the short wait for its header is over.
  int silent = ConnectFrom("127.0.7.1", port_);
  ExpectTooMany(ReadToEnd(silent));
  ::close(silent);
  // Another address is served meanwhile.
  int other = ConnectFrom("127.0.7.2", port_);
  const std::string req = PingRequest(port_);
  ASSERT_EQ(::send(other, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(StatusOn(other), 200);
  ::close(other);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Occurrences(guard_->Stderr(), "127.0.7.1 holds 4 connections"), 1u) << guard_->Stderr();
}

// 64 idle sockets of this host's programs take the places of 127.0.0.1; a proxy on that
// address still has its allowance: each of 40 clients it names is served. A local request that
// names nobody needs a place of its address, and is told there is none.
TEST_F(Guard, IdleLocalSocketsLeaveAProxysClientsServed) {
  Recorder up;
  Start(up.URL(), {"--rate", "100000/min", "--burst", "100000"});
  Fds idle;
  for (int i = 0; i < 64; ++i) idle.fds.push_back(ConnectFrom("127.0.0.1", port_));
  std::this_thread::sleep_for(300ms);
  Forwarder fwd(port_, true);
  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    Fds one;
    one.fds.push_back(SendVia(fwd, "127.0.6." + std::to_string(i + 1), "POST", "/", "", kPing));
    answered += StatusOn(one.fds.back()) == 200;
  }
  EXPECT_EQ(answered, 40);
  int local = ConnectFrom("127.0.0.1", port_);
  const std::string req = PingRequest(port_);
  ASSERT_EQ(::send(local, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ExpectTooMany(ReadToEnd(local));
  ::close(local);
  // Once the idle sockets are gone, a local request has its place again.
  for (int fd : idle.fds) ::close(fd);
  idle.fds.clear();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(50ms);
    int fd = ConnectFrom("127.0.0.1", port_);
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    status = StatusOn(fd);
    ::close(fd);
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
