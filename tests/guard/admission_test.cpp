// The guard's admission checks: the IP filter, the rate limiter and the client address.
#include <gtest/gtest.h>

#include "guard/client_address.hpp"
#include "guard/host_check.hpp"
#include "guard/ip_filter.hpp"
#include "guard/rate_limiter.hpp"

namespace corvd::guard {
namespace {

using namespace std::chrono_literals;

// Checks what decides whether a request gets in: its Host and Origin, its IP address, its rate,
// and which address counts as the client's. Most tests walk a table of inputs and expected
// results, with a fresh checker or filter built per row where the configuration varies. The rate
// limiter tests instead drive one limiter through a sequence, moving a hand-set clock between
// calls, so each step there depends on the tokens left by the steps before it.
TEST(HostCheck, NamesAndOrigins) {
  struct Case {
    std::string base;
    std::vector<std::string> extra;
    std::string host, origin;
    bool want;
  };
  // With a localhost base, the loopback names and addresses stand in for one another as hosts, and
  // a host without a port passes too. With a public base they are refused. An extra host given
  // without a port matches on any port, as [fd00::1]:9000 shows, while proxy.example.org:8443
  // matches on that port alone. Origins are held more tightly: scheme and port must fit as well.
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
      // Origins are the guard's own port only: another localhost port is another program's page.
      {"http://localhost:8766", {}, "localhost:8766", "http://localhost:3000", false},
      {"http://localhost:8766", {}, "localhost:8766", "http://127.0.0.1:8767", false},
      {"http://localhost:8766", {}, "localhost:8766", "http://localhost", false},
      {"http://localhost:8766", {}, "localhost:8766", "https://localhost:8766", false},
      {"http://localhost:8766", {}, "localhost:8766", "http://[::1]:8766", true},
      {"http://localhost:8766", {}, "localhost:8766", "HTTP://LOCALHOST:8766", true},
      {"https://guard.example.com", {}, "guard.example.com", "https://guard.example.com:443", true},
      {"https://guard.example.com", {}, "guard.example.com", "https://guard.example.com:8443", false},
      {"https://guard.example.com",
       {"proxy.example.org"},
       "proxy.example.org",
       "https://proxy.example.org:9999",
       false},
      {"https://guard.example.com",
       {"proxy.example.org:8443"},
       "guard.example.com",
       "https://proxy.example.org:8443",
       true},
  };
  for (const auto& c : cases) {
    HostCheck check(c.base, c.extra);
    // An empty origin stands for a request that sends none, so the host alone decides; an origin
    // that is present must pass as well.
    bool got = check.AllowHost(c.host) && (c.origin.empty() || check.AllowOrigin(c.origin));
    EXPECT_EQ(got, c.want) << c.base << " " << c.host << " " << c.origin;
  }
  // Origins given besides: exactly those.
  HostCheck withOrigins("http://localhost:8766", {}, {"https://app.example.net", "http://localhost:3000"});
  EXPECT_TRUE(withOrigins.AllowOrigin("https://app.example.net"));
  // 443 is the default port of https, so this is the same origin as the one configured without a
  // port.
  EXPECT_TRUE(withOrigins.AllowOrigin("https://app.example.net:443"));
  EXPECT_TRUE(withOrigins.AllowOrigin("http://localhost:3000"));
  EXPECT_FALSE(withOrigins.AllowOrigin("http://app.example.net"));
  EXPECT_FALSE(withOrigins.AllowOrigin("http://localhost:3001"));
}

TEST(HostCheck, OneHostLineAndTheTargetsAuthority) {
  HostCheck check("http://localhost:8766", {});
  struct Case {
    std::string target;
    std::vector<std::string> hosts;
    HostCheck::Verdict want;
  };
  using V = HostCheck::Verdict;
  // Two Host lines are a bad request even when they agree, while none at all is forbidden. If the
  // target is a full URL, its authority is checked as well as the Host line, and one with a user
  // part is refused. A URL inside the query string is not an authority and changes nothing.
  const std::vector<Case> cases = {
      {"/mcp", {"localhost:8766"}, V::Ok},
      {"/mcp", {"localhost:8766", "localhost:8766"}, V::BadRequest},
      {"/mcp", {"localhost:8766", "evil.example.com"}, V::BadRequest},
      {"/mcp", {}, V::Forbidden},
      {"http://localhost:8766/mcp", {"localhost:8766"}, V::Ok},
      {"http://evil.example.com/mcp", {"localhost:8766"}, V::Forbidden},
      {"HTTPS://evil.example.com", {"localhost:8766"}, V::Forbidden},
      {"http://user@localhost:8766/mcp", {"localhost:8766"}, V::Forbidden},
      {"/x?next=http://evil.example.com/", {"localhost:8766"}, V::Ok},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.target = c.target;
    for (const auto& h : c.hosts) req.headers.Add("Host", h);
    // Check gets the host both as header lines and as this single field, so the two are filled
    // from the same list.
    req.host = c.hosts.empty() ? "" : c.hosts.front();
    EXPECT_EQ(check.Check(req), c.want) << c.target << " " << c.hosts.size();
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

// The function from Fn reads this object through its pointer, so the clock must outlive the
// limiter and stay where it is.
struct FakeClock {
  RateLimiter::Clock::time_point now = RateLimiter::Clock::time_point(1000s);
  std::function<RateLimiter::Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

TEST(RateLimiter, BurstThenOneTokenPerInterval) {
  FakeClock clock;
  // The rate is per minute: 100 gives one token every 0.6 s. After 590 ms the bucket holds about
  // 0.98 of a token, which is not enough; at 610 ms it holds about 1.02, which pays for one call.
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
  // Zero for either setting selects its default. Rate counts tokens per second, so 1.0 equals 60 a
  // minute.
  EXPECT_DOUBLE_EQ(rl.Rate(), 1.0);
  EXPECT_DOUBLE_EQ(rl.Burst(), 10.0);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.Allow("k"));
  // A client that keeps knocking gets one request per refilled token.
  int passed = 0;
  // 40 steps of 250 ms make 10 s and so 10 tokens. Three knocks in four are refused; if a refusal
  // cost anything, fewer than 10 would pass.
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
  // By now "old" has been idle for 11 minutes and "new" for 2, so one bucket goes and one stays.
  rl->EvictIdle();
  EXPECT_EQ(rl->Buckets(), 1u);
  EXPECT_TRUE(rl->Allow("old"));  // starts again with a full bucket
  // Uses the real clock, because the fake one stands still and could not show a stop that hangs.
  // Stopping twice and then destroying the limiter must also work.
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
  // IPv6 addresses get brackets, as in [::1]:4000, to keep their colons apart from the port.
  p.remoteAddr = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  return p;
}

TEST(ClientAddress, OnlyTrustedPeersNameTheClient) {
  auto def = ClientAddress::New({}, "");
  auto realIP = ClientAddress::New({"192.0.2.0/24"}, "X-Real-IP");
  auto fwd = ClientAddress::New({}, "Forwarded");
  ASSERT_TRUE(def && realIP && fwd);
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
      {&*fwd, "127.0.0.1", {{"Forwarded", "for=10.0.0.1"}}, "10.0.0.1"},
      {&*fwd, "127.0.0.1", {{"Forwarded", R"(for="[2001:db8::7]:4711";proto=https)"}}, "2001:db8::7"},
      {&*fwd, "127.0.0.1", {{"Forwarded", "for=6.6.6.6, For=10.0.0.3:80;by=127.0.0.1"}}, "10.0.0.3"},
      {&*fwd, "127.0.0.1", {{"Forwarded", "for=10.0.0.1, for=127.0.0.2"}}, "10.0.0.1"},
      {&*fwd, "127.0.0.1", {{"Forwarded", "for=unknown"}}, "127.0.0.1:4000"},
      {&*fwd, "127.0.0.1", {{"Forwarded", "proto=https"}}, "127.0.0.1:4000"},
      {&*fwd, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1"}}, "127.0.0.1:4000"},
      {&*fwd, "203.0.113.5", {{"Forwarded", "for=10.0.0.1"}}, "203.0.113.5:4000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ca->Resolve(Peer(c.peer), c.headers), c.want) << c.peer;
  EXPECT_FALSE(ClientAddress::New({"10.0.0.1"}, ""));
}

}  // namespace
}  // namespace corvd::guard
