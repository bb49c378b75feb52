// The daemon's port against a crowd of its own user's connections that never end their request
// heads, and the daemon's session places behind a remote guard:
// - 9,000 connections each holding an unfinished 62 KiB head: the daemon's memory stays within
//   its budget for requests being read and a few KiB per connection (it grew by 574 MB before),
//   and a local client is answered meanwhile;
// - a guard, its own per-address bounds set past the daemon's, in front of /mcp/fx of a program
//   the daemon starts: anonymous callers open sessions through it until the remote callers'
//   places are full (503 with why), and the local user's own client still opens its session and
//   calls.
// The memory bound is not asked of an AddressSanitizer build, whose allocator holds freed memory
// back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture_row.hpp"
#include "gateway/upstream_limit.hpp"
#include "guard_fixture.hpp"
#include "guard_forwarder.hpp"
#include "guard_four_callers.hpp"
#include "support/processes.hpp"

namespace corvd::testing {
namespace {

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";

TEST(DaemonBounds, UnfinishedHeadsHoldNoMoreThanTheBudget) {
  constexpr int kConns = 9000;
  [[maybe_unused]] constexpr std::size_t kBudgetMiB = 32, kPerConnKiB = 10;  // not measured under sanitizers
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < kConns + 512) GTEST_SKIP() << "open-file limit " << rl.rlim_max;
  const rlimit saved = rl;
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);

  TempHome home;
  Daemon d(home.Path());
  const int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_EQ(Call(port, "GET", "/api/health").status, 200);
  const pid_t pid = d.Pid();
  const std::size_t before = StatusNumber(pid, "VmRSS");
  {
    const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nX-Pad: " + std::string((62 << 10) - 60, 'p');
    std::vector<int> fds;
    for (int i = 0; i < kConns; ++i) {
      int fd = ConnectFrom("127.0.10." + std::to_string(i % 200 + 1), port, true);
      if (fd < 0) continue;
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    EXPECT_GE(fds.size(), static_cast<std::size_t>(kConns) * 9 / 10);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(Call(port, "GET", "/api/health").status, 200);
    for (int fd : fds) ::close(fd);
  }
  const std::size_t peak = StatusNumber(pid, "VmHWM");
  RecordProperty("growth_kib", std::to_string(peak - std::min(peak, before)));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - std::min(peak, before), (kBudgetMiB << 10) + kConns * kPerConnKiB) << "before " << before << " KiB";
#endif
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

class RemotePlaces : public Guard {
 protected:
  // The daemon with the fixture program's server, and the guard in front of its /mcp/fx.
  std::string StartDaemon(TempHome& home, std::unique_ptr<Daemon>& daemon) {
    AddFixtureServer(home);
    daemon = std::make_unique<Daemon>(home.Path());
    const int dport = daemon->WaitListening();
    EXPECT_GT(dport, 0) << daemon->Stderr();
    EXPECT_TRUE(daemon->WaitFor("gateway: mounted /mcp/fx ", 60s)) << daemon->Stderr();
    return "http://127.0.0.1:" + std::to_string(dport) + "/mcp/fx";
  }
  // Sessionless tool lists from four addresses, ten each: how many were served, and the last
  // refusal.
  std::pair<std::size_t, std::string> Flood() {
    std::size_t served = 0;
    std::string refusal;
    for (int a = 0; a < 4; ++a)
      for (int i = 0; i < 10; ++i) {
        auto r = Post(kList, {{"X-Forwarded-For", "10.5.0." + std::to_string(a)},
                              {"Accept", "application/json, text/event-stream"}});
        if (r.status == 200)
          ++served;
        else
          refusal = std::to_string(r.status) + " " + r.body;
      }
    return {served, refusal};
  }
  // A signed-in person's tool list, tried for a while; the last reply.
  Reply PersonList(const std::string& upstream) {
    const std::string token = PersonToken(home_, "http://localhost:" + std::to_string(port_), upstream, "alice");
    Reply r;
    for (int i = 0; i < 20; ++i) {
      r = Post(kList, {{"Authorization", "Bearer " + token},
                       {"X-Forwarded-For", "10.6.0.1"},
                       {"Accept", "application/json, text/event-stream"}});
      if (r.status == 200) break;
      std::this_thread::sleep_for(250ms);
    }
    return r;
  }
  static constexpr const char* kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
};

// Told the daemon's limit, the guard keeps anonymous callers within three quarters of it, and a
// signed-in person is served at once.
TEST_F(RemotePlaces, ToldTheDaemonsLimitAnAnonymousFloodLeavesAPersonServed) {
  TempHome daemonHome;
  std::unique_ptr<Daemon> daemon;
  const std::string upstream = StartDaemon(daemonHome, daemon);
  StopOnExit stop{*daemon};
  Start(upstream,
        {"--rate", "1000/s", "--upstream-session-limit", std::to_string(gateway::kMaxRemoteUpstreamsPerServer)});
  auto [served, refusal] = Flood();
  EXPECT_EQ(served, gateway::kMaxRemoteUpstreamsPerServer * 3 / 4);
  EXPECT_NE(refusal.find("callers who are not signed in hold 24 upstream sessions, their share"), std::string::npos)
      << refusal;
  auto person = PersonList(upstream);
  EXPECT_EQ(person.status, 200) << person.body;
  EXPECT_NE(person.body.find("\"tools\""), std::string::npos) << person.body;
  EXPECT_EQ(Stop(), 0);
}

// Untold, the guard in front of the daemon knows its places for remote callers: two anonymous
// addresses sending initializes take half of three quarters of them each, and a signed-in person
// is served at once.
TEST_F(RemotePlaces, UntoldTheGuardSharesTheDaemonsPlacesByAddressAndAccount) {
  TempHome daemonHome;
  std::unique_ptr<Daemon> daemon;
  const std::string upstream = StartDaemon(daemonHome, daemon);
  StopOnExit stop{*daemon};
  Start(upstream, {"--rate", "1000/s"});
  EXPECT_NE(guard_->Stderr().find("Upstream sessions: at most 32 (8 kept for signed-in callers)"), std::string::npos)
      << guard_->Stderr();
  std::size_t opened = 0;
  std::string refusal;
  for (int a = 0; a < 2; ++a)
    for (int i = 0; i < 17; ++i) {
      auto r = Post(kInitialize, {{"X-Forwarded-For", "10.5.1." + std::to_string(a)},
                                  {"Accept", "application/json, text/event-stream"}});
      if (r.status == 200)
        ++opened;
      else
        refusal = std::to_string(r.status) + " " + r.body;
    }
  EXPECT_EQ(opened, gateway::kMaxRemoteUpstreamsPerServer * 3 / 4);
  EXPECT_NE(refusal.find("Corvendal Guard: callers of this address who are not signed in hold 12 upstream sessions"),
            std::string::npos)
      << refusal;
  auto person = PersonList(upstream);
  EXPECT_EQ(person.status, 200) << person.body;
  EXPECT_NE(person.body.find("\"tools\""), std::string::npos) << person.body;
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RemotePlaces, CallersThroughAGuardLeaveTheLocalUserItsPlaces) {
  TempHome daemonHome;
  AddFixtureServer(daemonHome);
  Daemon daemon(daemonHome.Path());
  StopOnExit stop{daemon};
  const int dport = daemon.WaitListening();
  ASSERT_GT(dport, 0) << daemon.Stderr();
  ASSERT_TRUE(daemon.WaitFor("gateway: mounted /mcp/fx ", 60s)) << daemon.Stderr();
  // The guard's own bounds on one address (its rate, its upstream sessions, a quarter of them kept
  // for signed-in callers) are set past the daemon's, and it is told the daemon keeps more than
  // it does: the daemon's own refusal is what is asked here.
  Start("http://127.0.0.1:" + std::to_string(dport) + "/mcp/fx",
        {"--max-upstream-sessions-per-ip", "64", "--rate", "1000/s", "--upstream-session-limit", "1024"});

  // Anonymous initializes from one address, each its own session: the daemon starts a program for
  // each until the remote callers' places are full.
  std::size_t opened = 0, refused = 0;
  std::string why, other;
  for (std::size_t i = 0; i < gateway::kMaxRemoteUpstreamsPerServer + 1; ++i) {
    auto r = Post(kInitialize, {{"Accept", "application/json, text/event-stream"}});
    if (r.status == 200) {
      ++opened;
    } else if (r.status == 503) {
      ++refused;
      why = r.body;
    } else {
      other += std::to_string(r.status) + " " + r.body + "\n";
    }
  }
  EXPECT_EQ(opened, gateway::kMaxRemoteUpstreamsPerServer) << other;
  EXPECT_EQ(refused, 1u);
  EXPECT_NE(why.find("server \\\"fx\\\" has 32 live sessions of remote callers, their limit"), std::string::npos)
      << why;
  EXPECT_NE(why.find("(the caller counts as remote: its request carries a \\\"Via\\\" header)"), std::string::npos)
      << why;
  // The guard took the daemon's refusal as its limit: the next is its own, and reaches nothing.
  auto own = Post(kInitialize, {{"Accept", "application/json, text/event-stream"}});
  EXPECT_EQ(own.status, 429) << own.body;
  EXPECT_NE(own.body.find("this address holds 32 upstream sessions, its limit"), std::string::npos) << own.body;
  RecordProperty("remote_sessions", std::to_string(opened));

  // A client on this machine that sends a proxy's header of its own counts as remote too, and
  // reads which header made it so.
  for (const std::string header : {"Via", "X-Forwarded-For"}) {
    SCOPED_TRACE(header);
    http::Headers own{{"Content-Type", "application/json"},
                      {"Accept", "application/json, text/event-stream"},
                      {header, header == "Via" ? "1.1 office-proxy" : "192.0.2.7"}};
    auto refusedOwn = Call(dport, "POST", "/mcp/fx", own, kInitialize);
    EXPECT_EQ(refusedOwn.status, 503) << refusedOwn.body;
    EXPECT_NE(
        refusedOwn.body.find("live sessions of remote callers, their limit; end one of them and retry (the caller "
                             "counts as remote: its request carries a \\\"" +
                             header + "\\\" header)"),
        std::string::npos)
        << refusedOwn.body;
  }

  // The local user's own client opens its session and calls in it.
  http::Headers h{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  auto init = Call(dport, "POST", "/mcp/fx", h, kInitialize);
  ASSERT_EQ(init.status, 200) << init.body;
  h.Set("Mcp-Session-Id", std::string(init.headers.Get("Mcp-Session-Id")));
  auto list = Call(dport, "POST", "/mcp/fx", h, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"tools\""), std::string::npos) << list.body;
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
