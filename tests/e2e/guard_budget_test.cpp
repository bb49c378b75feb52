// `corvd guard` with a budget of 64 MiB for requests still being read, while 900 connections
// from 30 loopback addresses each send a head that declares a body of 1 MiB and all of that body
// but its last byte, then stall (one the guard ends is opened again, as an attacker would). The
// guard's resident memory grows by less than the budget and a margin of 64 MiB (a header's
// worth and the buffers of a few requests in hand per connection, the threads that serve them),
// where without the bound it would hold the 900 MiB; and a signed-in caller whose body follows
// its head by 50 ms is answered each time meanwhile, while the stalled connections still hold
// their places (however slowly a loaded machine runs the attack and the calls).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "guard_forwarder.hpp"
#include "guard_oauth_fixture.hpp"
#include "support/processes.hpp"

namespace corvd::testing {
namespace {

using namespace oauth_e2e;

constexpr std::size_t kBody = 1 << 20;
constexpr std::size_t kBudgetMiB = 64;
constexpr std::size_t kMarginMiB = 64;

std::string Head(int port, std::size_t length, const std::string& extra = {}) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// n connections that each send Head and kBody - 1 bytes as fast as the guard takes them, then
// nothing; a connection the guard ends is opened again.
class StalledMegabytes {
 public:
  StalledMegabytes(int port, int n)
      : head_(Head(port, kBody)), body_(kBody - 1, ' '), port_(port), conns_(static_cast<std::size_t>(n)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StalledMegabytes() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  std::size_t Opened() const { return opened_; }
  // Bytes the guard has taken off the sockets, as far as the kernel lets the sender tell.
  std::size_t Sent() const { return sent_; }

 private:
  struct Conn {
    int fd = -1;
    std::size_t at = 0;  // bytes of head and body sent
  };
  void Run() {
    std::vector<pollfd> polls(conns_.size());
    const std::size_t whole = head_.size() + body_.size();
    while (!stop_) {
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0) {
          c.fd = ConnectFrom("127.0.3." + std::to_string(i % 30 + 1), port_, false);
          c.at = 0;
          opened_ += c.fd >= 0;
        }
        polls[i] = {c.fd, static_cast<short>(c.at < whole ? POLLOUT : POLLIN), 0};
      }
      ::poll(polls.data(), polls.size(), 20);
      std::size_t sent = 0;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0) continue;
        bool ended = (polls[i].revents & (POLLERR | POLLHUP)) != 0;
        while (!ended && c.at < whole && (polls[i].revents & POLLOUT)) {
          std::string_view part = c.at < head_.size() ? std::string_view(head_).substr(c.at)
                                                      : std::string_view(body_).substr(c.at - head_.size());
          ssize_t n = ::send(c.fd, part.data(), std::min<std::size_t>(part.size(), 256 << 10), MSG_NOSIGNAL);
          if (n <= 0) {
            ended = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            break;
          }
          c.at += static_cast<std::size_t>(n);
        }
        if (!ended && (polls[i].revents & POLLIN)) {
          char buf[512];
          ended = ::recv(c.fd, buf, sizeof buf, 0) <= 0;
        }
        if (ended) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        sent += c.at;
      }
      sent_ = sent;
    }
  }
  const std::string head_, body_;
  int port_;
  std::vector<Conn> conns_;
  std::atomic<std::size_t> opened_{0}, sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A call whose body follows its head after a pause, on a connection of its own; the status.
int SplitCall(int port, const std::string& token, std::chrono::milliseconds pause) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  int fd = ConnectFrom("127.0.4.1", port, true);
  if (fd < 0) return -1;
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string head = Head(port, body.size(), "Authorization: Bearer " + token + "\r\n");
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(pause);
  (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return FirstStatus(got);
}

TEST_F(GuardOAuth, StalledBodiesHoldNoMoreThanTheBudget) {
  StartOAuth({"--body-budget-mib", std::to_string(kBudgetMiB), "--rate", "100000/min", "--burst", "100000"});
  const std::string token(Tokens(Register(), "github", "octo").at("access_token").as_string());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(SplitCall(port_, token, 50ms), 200);
  const pid_t pid = guard_->Pid();
  const std::size_t before = StatusNumber(pid, "VmRSS");
  // Calls, calls answered, and calls answered while every stalled connection still held its
  // place (none ended by the guard and opened again): answered beside the attack, not after it.
  std::size_t calls = 0, answered = 0, beside = 0;
  {
    StalledMegabytes attack(port_, 900);
    // Until the guard has taken what it will (its budget, and the rest waits in the kernel).
    std::size_t last = 0;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(200ms);
      std::size_t now = attack.Sent();
      if (i > 10 && now == last) break;
      last = now;
    }
    EXPECT_GE(attack.Opened(), 900u);
    // Past the guard's head deadline (10 s) the stalled bodies are still held, and the calls
    // still answered.
    for (auto until = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < until;) {
      ++calls;
      const bool ok = SplitCall(port_, token, 50ms) == 200;
      answered += ok;
      beside += ok && attack.Opened() == 900;
    }
  }
  const std::size_t peak = StatusNumber(pid, "VmHWM");
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("peak_kib", std::to_string(peak));
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator (red zones, freed memory held back) grows any process past it.
  EXPECT_LT(peak - std::min(peak, before), (kBudgetMiB + kMarginMiB) << 10) << "before " << before << " KiB";
#endif
  EXPECT_EQ(answered, calls);
  EXPECT_GT(beside, 3u) << calls << " calls";
  EXPECT_EQ(Stop(), 0) << guard_->Stderr();
}

}  // namespace
}  // namespace corvd::testing
