// `corvd guard` while 2,000 loopback connections stall their bodies (each a whole head that
// declares 100,000 bytes, then one byte; reopened when the guard ends one): an ordinary request
// is answered as it is without them, and a stalled connection is still held for its body.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "guard_fixture.hpp"
#include "guard_forwarder.hpp"
#include "support/hostile_requests.hpp"

namespace corvd::testing {
namespace {

// A head the guard takes (its own name in Host) that declares a body, and the body's first byte.
std::string StalledHead(int port) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
}

// Keeps n connections stalled in their bodies, from 40 loopback addresses (under the cap of 64
// per address, so the guard takes them all): each sends a whole head and one byte of its body,
// then nothing; one the guard ends is opened again at once, as an attacker would.
class StalledBodies {
 public:
  StalledBodies(int port, int n) : port_(port), fds_(static_cast<std::size_t>(n), -1), sent_(fds_.size()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StalledBodies() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Connections that have sent their head, once as many as asked for have.
  bool WaitAllSent(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (allSent_ < fds_.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return allSent_ >= fds_.size();
  }

 private:
  void Run() {
    const std::string head = StalledHead(port_);
    std::vector<pollfd> polls(fds_.size());
    while (!stop_) {
      std::size_t sent = 0;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) {
          fds_[i] = ConnectFrom("127.0.1." + std::to_string(i % 40 + 1), port_, false);
          sent_[i] = false;
        }
        polls[i] = {fds_[i], static_cast<short>(sent_[i] ? POLLIN : POLLOUT), 0};
      }
      ::poll(polls.data(), polls.size(), 20);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) continue;
        bool ended = (polls[i].revents & (POLLERR | POLLHUP)) != 0;
        if (!ended && !sent_[i] && (polls[i].revents & POLLOUT))
          sent_[i] = ::send(fds_[i], head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        if (!ended && sent_[i] && (polls[i].revents & POLLIN)) {
          char buf[512];
          ended = ::recv(fds_[i], buf, sizeof buf, 0) <= 0;
        }
        if (ended) {
          ::close(fds_[i]);
          fds_[i] = -1;
        }
        sent += sent_[i] && fds_[i] >= 0;
      }
      allSent_ = std::max<std::size_t>(allSent_, sent);
    }
  }
  int port_;
  std::vector<int> fds_;
  std::vector<bool> sent_;
  std::atomic<std::size_t> allSent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

TEST_F(Guard, StalledBodiesLeaveAnOrdinaryRequestServed) {
  Recorder up;
  Start(up.URL(), {"--rate", "100000/min", "--burst", "100000"});
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto timed = [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto r = Post(ping);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> alone, beside;
  for (int i = 0; i < 10; ++i) alone.push_back(timed());
  {
    StalledBodies attack(port_, 2000);
    ASSERT_TRUE(attack.WaitAllSent(std::chrono::seconds(30)));
    for (int i = 0; i < 10; ++i) beside.push_back(timed());
  }
  RecordProperty("median_alone_ms", std::to_string(Median(alone) * 1000));
  RecordProperty("median_beside_stalled_ms", std::to_string(Median(beside) * 1000));
  // Measured beside its own baseline; the bound is generous (a request that waits for a worker
  // waits for a stalled body's read time, 10 s and more).
  EXPECT_LT(Median(beside), Median(alone) + 2.0) << "alone " << Median(alone) << " s, beside " << Median(beside);

  // A stalled body is held, not dropped: once the rest comes, it is answered (as what it is, no
  // JSON-RPC message).
  for (int i = 0; i < 2; ++i) {
    int fd = ConnectFrom("127.0.2.1", port_, true);
    ASSERT_GE(fd, 0);
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string head = StalledHead(port_);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string rest(99999, ' ');
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(FirstStatus(got), 400) << got;
  }
  EXPECT_EQ(Stop(), 0) << guard_->Stderr();
}

}  // namespace
}  // namespace corvd::testing
