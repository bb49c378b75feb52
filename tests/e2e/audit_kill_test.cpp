// The audit log through kill -9: tool calls in a burst over the agent endpoint, the daemon
// killed while they flow, five times; after the restart every call that was answered has its
// row, no row is written twice, and the chain verifies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "echo_rows.hpp"
#include "fixture_row.hpp"
#include "home_store.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::OpenStore;
using corvd::testing::TempHome;
namespace json = boost::json;

namespace {

using corvd::testing::AddFixtureServer;

// One client of the agent endpoint: a session of its own, then echo calls one after another
// until told to stop or the daemon is gone; each answered call's marker is kept.
void Burst(int port, const std::string& name, const std::atomic<bool>& stop, std::mutex& mu,
           std::set<std::string>& answered) {
  http::Headers h;
  h.Set("X-CORVD-Session", name);
  auto init = Call(
      port, "POST", "/agent/fx", h,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"burst","version":"1"}}})");
  if (init.status != 200) return;
  for (int i = 0; !stop.load(); ++i) {
    const std::string marker = name + "-" + std::to_string(i);
    auto r =
        Call(port, "POST", "/agent/fx", h,
             R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) +
                 R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":")" + marker + R"("}}})");
    if (r.status != 200) return;
    if (r.body.find(R"("result")") != std::string::npos && r.body.find(marker) != std::string::npos) {
      std::lock_guard lk(mu);
      answered.insert(marker);
    }
  }
}

TEST(AuditThroughKill, EveryAnsweredCallHasItsRowAfterTheRestart) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  TempHome home;
  AddFixtureServer(home);
  std::mutex mu;
  std::set<std::string> answered;
  std::vector<std::size_t> perRound;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Daemon d(home.Path());
    int port = d.WaitListening();
    ASSERT_GT(port, 0) << d.Stderr();
    ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/fx ", 60s)) << d.Stderr();
    std::atomic<bool> stop{false};
    std::size_t before = answered.size();
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < 6; ++c) {
        std::string name = "r" + std::to_string(round) + "c" + std::to_string(c);
        clients.emplace_back([&, name] { Burst(port, name, stop, mu, answered); });
      }
      // Killed in the middle of the burst, at a different moment each round: once the burst is
      // under way (its first answer seen; a slow machine may take seconds to get there).
      for (int i = 0; i < 3000; ++i) {
        {
          std::lock_guard lk(mu);
          if (answered.size() > before) break;
        }
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + 230 * round));
      d.Signal(SIGKILL);
      d.WaitExit();
      stop = true;
    }
    std::lock_guard lk(mu);
    perRound.push_back(answered.size() - before);
    ASSERT_GT(perRound.back(), 0u) << "no call was answered before the kill: " << d.Stderr();
  }

  {
    // The next start writes what the killed daemons left; a clean stop then.
    Daemon d(home.Path());
    ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
  }

  auto store = OpenStore(home);
  ASSERT_TRUE(store);
  const std::size_t echoRows = corvd::testing::ExpectEachAnsweredCallOnce(*store, answered);
  std::string counts;
  for (auto n : perRound) counts += std::to_string(n) + " ";
  std::cout << "answered per round: " << counts << "(" << answered.size() << " in all, " << echoRows << " echo rows)\n";
}

}  // namespace
