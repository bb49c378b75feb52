// The guard's admission checks: the IP filter, the rate limiter and the client address.
#include <gtest/gtest.h>

#include "guard/client_address.hpp"
#include "guard/host_check.hpp"
#include "guard/ip_filter.hpp"
#include "guard/rate_limiter.hpp"

namespace corvd::guard {
namespace {

using namespace std::chrono_literals;

TEST(HostCheck, NamesAndOrigins) {
  struct Case {
    std::string base;
    std::vector<std::string> extra;
    std::string host, origin;
    bool want;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8766", {}, "localhost:8766", "", true},
      {"http://localhost:8766", {}, "127.0.0.1:8766", "http://127.0.0.1:8766", true},
      {"http://localhost:8766", {}, "[::1]:8766", "", true},
      {"http://localhost:8766", {}, "LOCALHOST", "", true},
      {"http://localhost:8766", {}, "", "", false},
      {"http://localhost:8766", {}, "evil.example.com:8766", "", false},
      {"http://localhost:8766", {}, "localhost.evil.example.com", "", false},
      {"http://localhost:8766", {}, "localhost:8766", "http://evil.example.com", false},
      {"http://localhost:8766", {}, "localhost:8766", "null", false},
      {"http://localhost:8766", {}, "localhost:8766", "file://", false},
      {"http://localhost:8766", {}, "localhost:8766", "http://localhost:8766/path", false},
      {"http://localhost:8766", {}, "localhost:x", "", false},
      {"https://guard.example.com", {}, "guard.example.com", "https://guard.example.com", true},
      {"https://guard.example.com", {}, "guard.example.com:443", "", true},
      {"https://guard.example.com", {}, "localhost", "", false},
      {"https://guard.example.com", {}, "127.0.0.1", "", false},
      {"https://guard.example.com", {"proxy.example.org"}, "proxy.example.org", "https://proxy.example.org", true},
      {"https://guard.example.com", {"proxy.example.org:8443"}, "proxy.example.org:8443", "", true},
      {"https://guard.example.com", {"proxy.example.org:8443"}, "proxy.example.org", "", false},
      {"https://guard.example.com", {"[fd00::1]"}, "[fd00::1]:9000", "", true},
  };
  for (const auto& c : cases) {
    HostCheck check(c.base, c.extra);
    bool got = check.AllowHost(c.host) && (c.origin.empty() || check.AllowOrigin(c.origin));
    EXPECT_EQ(got, c.want) << c.base << " " << c.host << " " << c.origin;
  }
}

TEST(IPFilter, Decisions) {
  struct Case {
    std::vector<std::string> allow, deny;
    std::string addr;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, {}, "192.168.1.1:5000", true},
      {{}, {}, "not-an-ip", false},
      {{}, {}, "fe80::1%eth0", false},
      {{}, {}, "[::1]:5000", true},
      {{}, {}, "::1", true},
      {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "10.1.2.3", false},
      {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "10.2.0.1:80", true},
      {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "192.168.1.1", false},
      {{"10.0.0.0/8"}, {}, "::ffff:10.0.0.1", true},
      {{"10.0.0.0/8"}, {}, "[::ffff:10.0.0.1]:1", true},
      {{"::1/128"}, {}, "[::1]:5000", true},
      {{"::/0"}, {}, "10.0.0.1", false},
      {{}, {"0.0.0.0/0"}, "127.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    auto f = IPFilter::New(c.allow, c.deny);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Allow(c.addr), c.want) << c.addr;
  }
}

TEST(IPFilter, InvalidNetworks) {
  auto a = IPFilter::New({"10.0.0.1"}, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "ip_filter: invalid allow CIDR \"10.0.0.1\": invalid CIDR address: 10.0.0.1");
  auto d = IPFilter::New({}, {"10.0.0.0/33"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "ip_filter: invalid deny CIDR \"10.0.0.0/33\": invalid CIDR address: 10.0.0.0/33");
  EXPECT_TRUE(IPFilter::New({"10.0.0.1/32", "fd00::/8"}, {}));
}

struct FakeClock {
  RateLimiter::Clock::time_point now = RateLimiter::Clock::time_point(1000s);
  std::function<RateLimiter::Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

TEST(RateLimiter, BurstThenOneTokenPerInterval) {
  FakeClock clock;
  RateLimiter rl(100, 20, clock.Fn());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(rl.Allow("a")) << i;
  EXPECT_FALSE(rl.Allow("a"));
  EXPECT_TRUE(rl.Allow("b"));  // every key has its own bucket
  clock.now += 590ms;
  EXPECT_FALSE(rl.Allow("a"));
  clock.now += 20ms;  // 0.61 s since the bucket emptied: one whole token
  EXPECT_TRUE(rl.Allow("a"));
  EXPECT_FALSE(rl.Allow("a"));
}

TEST(RateLimiter, RefusalsTakeNothingAndDefaults) {
  FakeClock clock;
  RateLimiter rl(0, 0, clock.Fn());
  EXPECT_DOUBLE_EQ(rl.Rate(), 1.0);
  EXPECT_DOUBLE_EQ(rl.Burst(), 10.0);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.Allow("k"));
  // A client that keeps knocking gets one request per refilled token.
  int passed = 0;
  for (int i = 0; i < 40; ++i) {
    clock.now += 250ms;
    passed += rl.Allow("k") ? 1 : 0;
  }
  EXPECT_EQ(passed, 10);
}

TEST(RateLimiter, EvictsIdleBucketsAndStopsAtOnce) {
  FakeClock clock;
  auto rl = std::make_unique<RateLimiter>(60, 1, clock.Fn());
  EXPECT_TRUE(rl->Allow("old"));
  clock.now += 9min;
  EXPECT_TRUE(rl->Allow("new"));
  clock.now += 2min;
  rl->EvictIdle();
  EXPECT_EQ(rl->Buckets(), 1u);
  EXPECT_TRUE(rl->Allow("old"));  // starts again with a full bucket
  auto t0 = std::chrono::steady_clock::now();
  rl->Stop();
  rl->Stop();
  rl.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

http::PeerInfo Peer(const std::string& ip, uint16_t port = 4000) {
  http::PeerInfo p;
  p.remoteIP = ip;
  p.remotePort = port;
  p.remoteAddr = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  return p;
}

TEST(ClientAddress, OnlyTrustedPeersNameTheClient) {
  auto def = ClientAddress::New({}, "");
  auto realIP = ClientAddress::New({"192.0.2.0/24"}, "X-Real-IP");
  ASSERT_TRUE(def && realIP);
  struct Case {
    const ClientAddress* ca;
    std::string peer;
    http::Headers headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&*def, "127.0.0.1", {}, "127.0.0.1:4000"},
      {&*def, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1"}}, "10.0.0.1"},
      {&*def, "::1", {{"X-Forwarded-For", "10.0.0.1"}}, "10.0.0.1"},
      {&*def, "203.0.113.5", {{"X-Forwarded-For", "10.0.0.1"}}, "203.0.113.5:4000"},
      {&*def, "127.0.0.1", {{"X-Forwarded-For", "6.6.6.6, 10.0.0.1"}}, "10.0.0.1"},
      {&*def, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, 127.0.0.2"}}, "10.0.0.1"},
      {&*def, "127.0.0.1", {{"X-Forwarded-For", "127.0.0.3, 127.0.0.2"}}, "127.0.0.3"},
      {&*def, "127.0.0.1", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "10.0.0.2"}}, "10.0.0.2"},
      {&*def, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, junk"}}, "127.0.0.1:4000"},
      {&*def, "127.0.0.1", {{"X-Real-IP", "10.0.0.1"}, {"True-Client-IP", "10.0.0.1"}}, "127.0.0.1:4000"},
      {&*realIP, "192.0.2.7", {{"X-Real-IP", " 10.0.0.9 "}}, "10.0.0.9"},
      {&*realIP, "192.0.2.7", {{"X-Real-IP", "nope"}}, "192.0.2.7:4000"},
      {&*realIP, "127.0.0.1", {{"X-Real-IP", "10.0.0.9"}}, "127.0.0.1:4000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ca->Resolve(Peer(c.peer), c.headers), c.want) << c.peer;
  EXPECT_FALSE(ClientAddress::New({"10.0.0.1"}, ""));
}

}  // namespace
}  // namespace corvd::guard
