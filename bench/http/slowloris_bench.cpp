// An ordinary request's time while 1,100 slow-loris connections (from another address,
// reopened every half second when the server drops them, each trickling header lines) press on the server,
// against the same request without them in the same run: the daemon's HTTP server and the
// guard (with its per-address connection cap). The guard while 2,000 connections from 40
// loopback addresses stall their bodies, served as it is and as it was (no cap for a trusted
// loopback peer, bodies read by the workers), against the same request without them. And a TLS listener with the
// guard's settings while 1,100 connections from 18 loopback addresses never say hello (reopened when dropped), against
// the same HTTPS request without them. Counters: median_ms and p90_ms per case.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "guard_setup.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"

using namespace corvd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAttackers = 1100;

int Connect(uint16_t port, const char* from, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Keeps n connections from 127.0.0.2 that start a request and send one more header line every
// half second; one the server ends is opened again on the next beat.
class SlowLoris {
 public:
  SlowLoris(uint16_t port, int n) : port_(port), conns_(static_cast<std::size_t>(n)) {
    thread_ = std::thread([this] { Run(); });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // all of them open and started
  }
  ~SlowLoris() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }

 private:
  struct Conn {
    int fd = -1;
    bool started = false;
  };
  void Run() {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
    const std::string line = "X-A: b\r\n";
    auto nextTrickle = Clock::now();
    std::vector<pollfd> polls(conns_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < conns_.size(); ++i) polls[i] = {conns_[i].fd, POLLIN, 0};
      ::poll(polls.data(), polls.size(), 20);
      bool trickle = Clock::now() >= nextTrickle;
      if (trickle) nextTrickle = Clock::now() + std::chrono::milliseconds(500);
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        // Anything from the server (an answer, the end) means it dropped us: open again.
        if (c.fd >= 0 && polls[i].revents != 0) {
          ::close(c.fd);
          c = Conn{};
        }
        // Dropped connections are opened again on the trickle's beat, as slow-loris tools do.
        if (c.fd < 0 && trickle) c.fd = Connect(port_, "127.0.0.2", false);
        if (c.fd < 0) continue;
        const std::string* what = !c.started ? &start : trickle ? &line : nullptr;
        if (!what) continue;
        if (::send(c.fd, what->data(), what->size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(what->size()))
          c.started = true;
      }
    }
  }

  uint16_t port_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One request on a connection of its own from 127.0.0.1; its time to the end of the answer.
double OneRequest(uint16_t port, const std::string& req) {
  auto t0 = Clock::now();
  int fd = Connect(port, "127.0.0.1", true);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[4096];
  bool answered = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answered = answered || std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
  }
  ::close(fd);
  if (!answered) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Keeps n connections from 40 loopback addresses (127.0.1.x, under a cap of 64 each) stalled
// in their bodies: a whole head declaring 100,000 bytes, one byte of it, then nothing; one the
// server ends is opened again on the next beat.
class StalledBodies {
 public:
  StalledBodies(uint16_t port, int n, std::string head)
      : port_(port), head_(std::move(head)), fds_(static_cast<std::size_t>(n), -1), sent_(fds_.size()) {
    thread_ = std::thread([this] { Run(); });
    std::this_thread::sleep_for(std::chrono::seconds(3));  // all of them open and stalled
  }
  ~StalledBodies() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

 private:
  void Run() {
    auto nextBeat = Clock::now();
    std::vector<pollfd> polls(fds_.size());
    while (!stop_) {
      bool beat = Clock::now() >= nextBeat;
      if (beat) nextBeat = Clock::now() + std::chrono::milliseconds(200);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 && beat) {
          fds_[i] = Connect(port_, ("127.0.1." + std::to_string(i % 40 + 1)).c_str(), false);
          sent_[i] = false;
        }
        polls[i] = {fds_[i], static_cast<short>(sent_[i] ? POLLIN : POLLOUT), 0};
      }
      ::poll(polls.data(), polls.size(), 20);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 || polls[i].revents == 0) continue;
        bool ended = (polls[i].revents & (POLLERR | POLLHUP | POLLIN)) != 0;
        if (!ended && !sent_[i])
          sent_[i] = ::send(fds_[i], head_.data(), head_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head_.size());
        if (ended) {
          ::close(fds_[i]);
          fds_[i] = -1;
        }
      }
    }
  }

  uint16_t port_;
  std::string head_;
  std::vector<int> fds_;
  std::vector<bool> sent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The median and 90th percentile of an ordinary request's time, with the attack that attack()
// starts (none when state.range(0) is 0) under way.
void Measure(benchmark::State& state, uint16_t port, const std::string& req,
             const std::function<std::shared_ptr<void>()>& attack) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 16384);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::shared_ptr<void> under = state.range(0) > 0 ? attack() : nullptr;
  std::vector<double> times;
  int64_t failures = 0;
  for (auto _ : state) {
    double ms = OneRequest(port, req);
    if (ms < 0)
      ++failures;
    else
      times.push_back(ms);
  }
  under.reset();
  state.counters["median_ms"] = bench::Quantile(times, 0.5);
  state.counters["p90_ms"] = bench::Quantile(times, 0.9);
  state.counters["failures"] = static_cast<double>(failures);
}

// The daemon's HTTP server as the daemon configures it.
void BM_DaemonUnderSlowLoris(benchmark::State& state) {
  http::Router r;
  r.Get("/api/health", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("{\"status\":\"ok\"}\n"); });
  http::ServerOptions opts;
  opts.readTimeout = std::chrono::seconds(15);
  opts.idleTimeout = std::chrono::seconds(60);
  http::Server server(r.AsHandler(), opts);
  auto l = server.ListenTCP("127.0.0.1", 0);
  if (!l) {
    state.SkipWithError("listen");
    return;
  }
  Measure(state, l->port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
          [&] { return std::make_shared<SlowLoris>(l->port, static_cast<int>(state.range(0))); });
  (void)server.Shutdown(std::chrono::seconds(5));
}
BENCHMARK(BM_DaemonUnderSlowLoris)
    ->Arg(0)
    ->Arg(kAttackers)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The guard's whole road in this process, served as `corvd guard` serves it.
uint16_t PortOf(const std::string& url) {
  return static_cast<uint16_t>(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
}

// An ordinary ping to the guard on a connection of its own.
std::string GuardPing() {
  std::string body = bench::Ping(1);
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_GuardUnderSlowLoris(benchmark::State& state) {
  bench::Setup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const uint16_t port = PortOf(s.guarded);
  Measure(state, port, GuardPing(),
          [&] { return std::make_shared<SlowLoris>(port, static_cast<int>(state.range(0))); });
}
BENCHMARK(BM_GuardUnderSlowLoris)
    ->Arg(0)
    ->Arg(kAttackers)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: stalled connections; 1 for the guard's serving options, 0 for those it had (no cap for
// loopback peers, bodies read by the workers at their least pace).
void BM_GuardUnderStalledBodies(benchmark::State& state) {
  http::ServerOptions before;
  before.readTimeout = std::chrono::seconds(15);
  before.idleTimeout = std::chrono::seconds(60);
  bench::Setup s(false, state.range(1) ? bench::Setup::GuardOptions() : before);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const uint16_t port = PortOf(s.guarded);
  const std::string head =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
  Measure(state, port, GuardPing(),
          [&] { return std::make_shared<StalledBodies>(port, static_cast<int>(state.range(0)), head); });
}
BENCHMARK(BM_GuardUnderStalledBodies)
    ->Args({0, 1})
    ->Args({2000, 1})
    ->Args({0, 0})
    ->Args({2000, 0})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Keeps n connections that never send a byte, spread over 18 loopback source addresses
// (127.0.0.2 onwards, so a cap of 64 per address admits them all); one the server ends is opened
// again on the next half-second beat.
class SilentCrowd {
 public:
  SilentCrowd(uint16_t port, int n) : port_(port), fds_(static_cast<std::size_t>(n), -1) {
    thread_ = std::thread([this] { Run(); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~SilentCrowd() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

 private:
  void Run() {
    std::vector<std::string> from;
    for (int i = 2; i < 20; ++i) from.push_back("127.0.0." + std::to_string(i));
    auto nextBeat = Clock::now();
    std::vector<pollfd> polls(fds_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polls[i] = {fds_[i], POLLIN, 0};
      ::poll(polls.data(), polls.size(), 20);
      bool beat = Clock::now() >= nextBeat;
      if (beat) nextBeat = Clock::now() + std::chrono::milliseconds(500);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] >= 0 && polls[i].revents != 0) {
          ::close(fds_[i]);
          fds_[i] = -1;
        }
        if (fds_[i] < 0 && beat) fds_[i] = Connect(port_, from[i % from.size()].c_str(), false);
      }
    }
  }

  uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TLS listener as the guard's TLS modes set theirs up, and an HTTPS request on a connection
// of its own (handshake included) from 127.0.0.1.
void BM_TlsUnderSilentClients(benchmark::State& state) {
  char dir[] = "/tmp/corvd-tls-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string d = dir;
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      d + "/key.pem -out " + d + "/cert.pem 2>/dev/null";
  auto identity = std::system(cmd.c_str()) == 0 ? http::LoadTlsIdentity(d + "/cert.pem", d + "/key.pem")
                                                : base::Fail("openssl req failed");
  if (!identity) {
    state.SkipWithError(identity.error().Message().c_str());
    return;
  }
  http::ServerOptions opts;
  opts.readTimeout = std::chrono::seconds(15);
  opts.idleTimeout = std::chrono::seconds(60);
  opts.maxConnsPerIP = 64;
  http::Server server([](http::ResponseWriter& w, http::Request&) { (void)w.Write("{\"status\":\"ok\"}\n"); }, opts);
  http::TlsOptions tls;
  tls.select = http::FixedCertificate(*identity);
  auto l = server.ListenTLS("127.0.0.1", 0, tls);
  if (!l) {
    state.SkipWithError("listen");
    return;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 16384);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::unique_ptr<SilentCrowd> crowd;
  if (state.range(0) > 0) crowd = std::make_unique<SilentCrowd>(l->port, static_cast<int>(state.range(0)));
  http::ClientOptions co;
  co.extraCAFile = d + "/cert.pem";
  const std::string url = "https://localhost:" + std::to_string(l->port) + "/api/health";
  std::vector<double> times;
  int64_t failures = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    http::Client client(co);  // a connection of its own each time
    auto r = client.Do(base::Context::Background(),
                       {.url = url, .headers = {{"Connection", "close"}}, .timeout = std::chrono::seconds(30)});
    if (r && r->status == 200)
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    else
      ++failures;
  }
  crowd.reset();
  state.counters["median_ms"] = bench::Quantile(times, 0.5);
  state.counters["p90_ms"] = bench::Quantile(times, 0.9);
  state.counters["failures"] = static_cast<double>(failures);
  (void)server.Shutdown(std::chrono::seconds(5));
  int rc = std::system(("rm -rf " + d).c_str());
  (void)rc;
}
BENCHMARK(BM_TlsUnderSilentClients)
    ->Arg(0)
    ->Arg(kAttackers)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
