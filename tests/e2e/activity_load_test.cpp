// The live feed under load: 200 viewers on the activity WebSocket while 2,000 tool calls go
// through the agent endpoint. Every viewer sees every call's audit entry, or, when it was
// itself too slow, is told how many messages it missed; every call has its audit row.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "db/typed.hpp"
#include "fixture_row.hpp"
#include "home_store.hpp"
#include "peers.hpp"
#include "support/ws_client.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::OpenStore;
using corvd::testing::TempHome;
using corvd::testing::WsClient;

namespace {

using corvd::testing::AddFixtureServer;

constexpr int kViewers = 200;
constexpr int kCallers = 8;
constexpr int kCallsEach = 250;  // 2,000 calls
constexpr int kCalls = kCallers * kCallsEach;

// A call's marker: "mk" and five digits, then "x", so that no marker is a prefix of another.
std::string Marker(int n) {
  std::string digits = std::to_string(n);
  return "mk" + std::string(5 - digits.size(), '0') + digits + "x";
}

struct Viewer {
  std::unique_ptr<WsClient> ws;
  std::set<int> seen;  // markers of the audit entries received (the reader's own)
  std::atomic<std::size_t> seenCount{0};
  std::atomic<std::uint64_t> missed{0};
  std::atomic<int> notices{0};
  std::atomic<int> pings{0};
  std::atomic<bool> ended{false};  // the connection ended under the reader
  std::thread reader;
  // A test that stops at a failed assertion still ends its readers.
  ~Viewer() {
    if (!reader.joinable()) return;
    ws->Abort();
    reader.join();
  }
};

// Reads until told to stop (the connection is then closed under it).
void Read(Viewer& v) {
  while (auto m = v.ws->Read()) {
    const std::string& text = m->data;
    if (text.find("\"missed_events\"") != std::string::npos) {
      auto notice = boost::json::parse(text);
      v.missed += notice.at("data").at("count").to_number<std::uint64_t>();
      ++v.notices;
      continue;
    }
    if (text.find("\"type\":\"ping\"") != std::string::npos) {
      ++v.pings;
      continue;
    }
    for (auto at = text.find("mk"); at != std::string::npos; at = text.find("mk", at + 2))
      if (at + 8 <= text.size() && text[at + 7] == 'x') v.seen.insert(std::stoi(text.substr(at + 2, 5)));
    v.seenCount = v.seen.size();
  }
  v.ended = true;
}

void Caller(int port, int caller, std::atomic<int>& answered) {
  http::Headers h;
  h.Set("X-CORVD-Session", "load" + std::to_string(caller));
  // Two hundred viewers make each call slow on a loaded machine or in a sanitizer build.
  constexpr std::chrono::milliseconds kCallLimit{60000};
  auto init = Call(
      port, "POST", "/agent/fx", h,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"load","version":"1"}}})",
      {}, kCallLimit);
  ASSERT_EQ(init.status, 200) << init.body;
  for (int i = 0; i < kCallsEach; ++i) {
    const std::string marker = Marker(caller * kCallsEach + i);
    auto r = Call(port, "POST", "/agent/fx", h,
                  R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) +
                      R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":")" + marker + R"("}}})",
                  {}, kCallLimit);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_NE(r.body.find(marker), std::string::npos) << r.body;
    ++answered;
  }
}

TEST(ActivityLoad, TwoHundredViewersSeeEveryCallOrAreToldWhatTheyMissed) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  TempHome home;
  AddFixtureServer(home);
  Daemon d(home.Path());
  const int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/fx ", 60s)) << d.Stderr();

  std::vector<Viewer> viewers(kViewers);
  for (auto& v : viewers) {
    auto dialed = WsClient::Dial(static_cast<uint16_t>(port),
                                 {.path = "/api/ws/activity", .host = "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(dialed.client) << dialed.status;
    v.ws = std::move(dialed.client);
    v.reader = std::thread([&v] { Read(v); });
  }
  // Every viewer registered with the hub: each has received a broadcast.
  auto allPinged = [&] {
    for (auto& v : viewers)
      if (v.pings == 0) return false;
    return true;
  };
  for (int i = 0; i < 1000 && !allPinged(); ++i) {
    auto ping = Call(port, "POST", "/api/dev/broadcast", {}, R"({"type":"ping","data":null})", {}, 60s);
    ASSERT_EQ(ping.status, 200) << ping.body << d.Stderr();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(allPinged());

  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) callers.emplace_back([&, c] { Caller(port, c, answered); });
  }
  const auto callsTook = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(answered.load(), kCalls) << d.Stderr();

  // Wait until every viewer has every entry or a notice. The wait is bounded, but a busy machine
  // delivers slowly: it goes on while entries keep arriving, and ends after 20 s without any
  // (or 180 s in all).
  std::size_t lastArrived = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  for (int i = 0; i < 1800; ++i) {
    std::size_t complete = 0, arrived = 0;
    for (auto& v : viewers) {
      const std::size_t seen = v.seenCount;
      complete += seen == static_cast<std::size_t>(kCalls) || v.notices > 0;
      arrived += seen;
    }
    if (complete == viewers.size()) break;
    if (arrived != lastArrived) {
      lastArrived = arrived;
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > 20s) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto feedTook = std::chrono::steady_clock::now() - t0;
  int dropped = 0;  // connections the daemon ended before the test did
  for (auto& v : viewers) dropped += v.ended;
  for (auto& v : viewers) v.ws->Abort();
  for (auto& v : viewers) v.reader.join();

  int everything = 0, told = 0;
  std::uint64_t missedTotal = 0;
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    const auto& v = viewers[i];
    if (v.seen.size() == static_cast<std::size_t>(kCalls)) ++everything;
    if (v.notices > 0) ++told;
    missedTotal += v.missed;
    // A viewer short of entries was told; one that was not told has every entry.
    if (v.notices == 0) {
      EXPECT_EQ(v.seen.size(), static_cast<std::size_t>(kCalls)) << "viewer " << i << ", pings " << v.pings;
    } else {
      EXPECT_GE(v.seen.size() + v.missed, static_cast<std::size_t>(kCalls)) << "viewer " << i;
    }
  }
  std::cout << "activity load: " << kViewers << " viewers, " << kCalls << " calls in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(callsTook).count() << " ms; feed settled after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(feedTook).count() << " ms; " << everything
            << " viewers saw every entry, " << told << " were told they missed " << missedTotal << " messages; "
            << dropped << " connections ended by the daemon\n";
  EXPECT_EQ(dropped, 0) << d.Stderr();

  // Every call has its row (the engine writes in batches: wait for the last one).
  auto store = OpenStore(home);
  ASSERT_TRUE(store);
  int64_t rows = 0;
  for (int i = 0; i < 300 && rows != kCalls; ++i) {
    auto n = db::typed::One<int64_t>(store->Read(), base::Context::Background(),
                                     "SELECT count(*) FROM audit_log WHERE tool_name = 'echo'");
    ASSERT_TRUE(n) << n.error().Message();
    rows = *n;
    if (rows != kCalls) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(rows, kCalls);
}

}  // namespace
