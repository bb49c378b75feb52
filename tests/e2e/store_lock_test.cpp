// Another process holding the store's write lock holds up no caller: a new session's
// initialize, a call, the health reply and a daemon's start answer in about their time without
// the lock; what they record (servers' states, usage counts, start-up seeding, audit rows) is
// written once the store takes writes again, none lost, the audit rows in call order with their
// calls' times, and while they wait the health reply counts every waiting entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "daemon.hpp"
#include "db/typed.hpp"
#include "echo_rows.hpp"
#include "fixture_row.hpp"
#include "home_store.hpp"
#include "peers.hpp"
#include "support/outside_lock.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::AddFixtureServer;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::OpenStore;
using corvd::testing::OutsideLock;
using corvd::testing::TempHome;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"e2e","version":"1"}}})";

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

template <typename F>
Clock::duration Timed(F&& f) {
  auto start = Clock::now();
  f();
  return Clock::now() - start;
}

double Secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

http::Headers AgentHeaders(const std::string& session) {
  http::Headers h;
  h.Set("X-CORVD-Session", session);
  return h;
}

// A new shim session's initialize; true when answered with a result.
bool AgentInitialize(int port, const std::string& session) {
  auto r = Call(port, "POST", "/agent/fx", AgentHeaders(session), kInitialize, {}, 60000ms);
  return r.status == 200 && r.body.find(R"("result")") != std::string::npos;
}

// A new streamable-HTTP session's initialize.
bool McpInitialize(int port) {
  http::Headers h{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  auto r = Call(port, "POST", "/mcp/fx", h, kInitialize, {}, 60000ms);
  return r.status == 200 && r.body.find(R"("result")") != std::string::npos;
}

bool Echo(int port, const std::string& session, const std::string& marker, int id) {
  auto r = Call(port, "POST", "/agent/fx", AgentHeaders(session),
                R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                    R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":")" + marker + R"("}}})",
                {}, 60000ms);
  return r.status == 200 && r.body.find(R"("result")") != std::string::npos && r.body.find(marker) != std::string::npos;
}

int64_t HealthWaiting(int port) {
  auto r = Call(port, "GET", "/api/health");
  auto body = base::json::Parse(r.body);
  if (r.status != 200 || !body || !body->is_object()) return -1;
  const auto* n = body->get_object().if_contains("audit_waiting");
  return n && n->is_int64() ? n->get_int64() : 0;
}

// A read of the store on a read-only connection of the test's own, which takes no lock.
std::string StoreText(const TempHome& home, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2((home.DataDir() + "/corvd.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

int64_t StoreInt(const TempHome& home, const std::string& sql) {
  auto text = StoreText(home, sql);
  return text.empty() ? -1 : std::stoll(text);
}

void Stop(Daemon& d) {
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
}

TEST(StoreLock, AnOutsideWriteLockHoldsUpNoInitializeNoCallAndNoStart) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  TempHome home;
  AddFixtureServer(home);
  int answered = 0;
  int id = 2;
  {
    // The first start does once-only work; the times compared are of a later one.
    Daemon first(home.Path());
    ASSERT_GT(first.WaitListening(), 0) << first.Stderr();
    ASSERT_TRUE(first.WaitFor("gateway: mounted /mcp/fx ", 60s)) << first.Stderr();
    Stop(first);
  }

  // Without the lock: a start, an initialize of each kind, a call.
  Clock::duration startFree{}, agentFree{}, mcpFree{}, callFree{};
  auto started = Clock::now();
  Daemon d(home.Path());
  int port = d.WaitListening();
  startFree = Clock::now() - started;
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/fx ", 60s)) << d.Stderr();
  agentFree = Timed([&] { ASSERT_TRUE(AgentInitialize(port, "free")); });
  mcpFree = Timed([&] { ASSERT_TRUE(McpInitialize(port)); });
  for (int i = 0; i < 3; ++i) {
    auto t = Timed([&] { ASSERT_TRUE(Echo(port, "free", "free-" + std::to_string(i), id++)); });
    callFree = std::max(callFree, t);
    ++answered;
  }

  // The same under an outside lock of 30 s: three new sessions of each kind in a row, calls in
  // each, and the health reply.
  auto lockedAt = Clock::now();
  auto lock = std::make_unique<OutsideLock>(home.DataDir() + "/corvd.db");
  for (int s = 0; s < 3; ++s) {
    const std::string session = "locked-" + std::to_string(s);
    auto agent = Timed([&] { EXPECT_TRUE(AgentInitialize(port, session)); });
    EXPECT_LT(agent, agentFree + 1s) << "shim session " << s << ": " << Secs(agent) << " s against " << Secs(agentFree);
    auto mcp = Timed([&] { EXPECT_TRUE(McpInitialize(port)); });
    EXPECT_LT(mcp, mcpFree + 1s) << "MCP session " << s << ": " << Secs(mcp) << " s against " << Secs(mcpFree);
    for (int i = 0; i < 3; ++i) {
      auto call = Timed([&] { EXPECT_TRUE(Echo(port, session, session + "-" + std::to_string(i), id++)); });
      EXPECT_LT(call, callFree + 1s) << Secs(call) << " s against " << Secs(callFree);
      ++answered;
    }
    auto health = Timed([&] { EXPECT_GE(HealthWaiting(port), 0); });
    EXPECT_LT(health, 1s);
    std::this_thread::sleep_for(6s);  // the store's busy wait is 5 s: each session meets a fresh one
  }
  std::this_thread::sleep_until(lockedAt + 30s);
  lock->Release();
  Stop(d);

  // A start under the lock: the health reply comes in about the time of one without it, and the
  // start-up's seeding is done once the lock ends.
  {
    auto store = OpenStore(home);
    ASSERT_TRUE(store);
    ASSERT_TRUE(
        db::typed::Exec(store->Write(), base::Context::Background(), "DELETE FROM servers WHERE id = 'corvendal'"));
  }
  lock = std::make_unique<OutsideLock>(home.DataDir() + "/corvd.db");
  started = Clock::now();
  Daemon again(home.Path());
  port = again.WaitListening();
  auto startLocked = Clock::now() - started;
  ASSERT_GT(port, 0) << again.Stderr();
  EXPECT_GE(HealthWaiting(port), 0);
  EXPECT_LT(startLocked, startFree + 1s) << Secs(startLocked) << " s against " << Secs(startFree);
  ASSERT_TRUE(again.WaitFor("gateway: mounted /mcp/fx ", 60s)) << again.Stderr();
  EXPECT_TRUE(AgentInitialize(port, "after-start"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Echo(port, "after-start", "after-start-" + std::to_string(i), id++));
    ++answered;
  }
  EXPECT_EQ(StoreInt(home, "SELECT COUNT(*) FROM servers WHERE id = 'corvendal'"), 0);
  lock->Release();
  EXPECT_TRUE(
      WaitUntil([&] { return StoreInt(home, "SELECT COUNT(*) FROM servers WHERE id = 'corvendal'") == 1; }, 20s))
      << again.Stderr();
  Stop(again);

  // Every answered call is counted once.
  EXPECT_EQ(StoreInt(home, "SELECT COALESCE(SUM(tool_calls), 0) FROM token_usage_buckets WHERE server_id = 'fx'"),
            answered);
  auto store = OpenStore(home);
  ASSERT_TRUE(store);
  std::set<std::string> markers;
  for (const auto& [m, n] : corvd::testing::EchoRowsByMessage(*store)) markers.insert(m);
  EXPECT_EQ(static_cast<int>(corvd::testing::ExpectEachAnsweredCallOnce(*store, markers)), answered);
}

// One session calling without pause while the lock is held long past the queue and the memory
// bound (made small here): every answered call has its row once the lock ends, written by the
// running daemon, in call order, with the time it was answered; meanwhile the health reply
// counts every waiting entry, those in the spill file included.
TEST(StoreLock, ALongLockKeepsEveryCallsRowInCallOrderWithItsTime) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  TempHome home;
  AddFixtureServer(home);
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"},
           {{"CORVD_AUDIT_QUEUE", "16"}, {"CORVD_AUDIT_WAITING_MEMORY", "8192"}});
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/fx ", 60s)) << d.Stderr();
  ASSERT_TRUE(AgentInitialize(port, "long"));

  struct Answered {
    std::string marker;
    std::chrono::system_clock::time_point at;
  };
  std::mutex mu;
  std::vector<Answered> answered;
  std::atomic<bool> pause{false}, stop{false};
  std::atomic<bool> paused{false};
  std::jthread caller([&] {
    for (int i = 0; !stop.load(); ++i) {
      while (pause.load() && !stop.load()) {
        paused = true;
        std::this_thread::sleep_for(20ms);
      }
      paused = false;
      const std::string marker = "long-" + std::to_string(i);
      if (Echo(port, "long", marker, i + 2)) {
        std::lock_guard lk(mu);
        answered.push_back({marker, std::chrono::system_clock::now()});
      }
    }
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return answered.size();
  };
  ASSERT_TRUE(WaitUntil([&] { return count() >= 20; }, 30s));

  auto lock = std::make_unique<OutsideLock>(home.DataDir() + "/corvd.db");
  std::this_thread::sleep_for(15s);
  // A pause, so the count can be compared: every answered call either has its row or waits.
  pause = true;
  ASSERT_TRUE(WaitUntil([&] { return paused.load(); }, 10s));
  std::this_thread::sleep_for(2500ms);
  const int64_t rows = StoreInt(home, "SELECT COUNT(*) FROM audit_log WHERE tool_name = 'echo'");
  const int64_t waiting = HealthWaiting(port);
  EXPECT_EQ(waiting, static_cast<int64_t>(count()) - rows) << "answered " << count() << ", rows " << rows;
  EXPECT_GT(std::filesystem::file_size(home.DataDir() + "/audit-spill.jsonl"), 0u);
  pause = false;
  std::this_thread::sleep_for(5s);
  lock->Release();
  // Calls go on while what waited is written, then stop.
  std::this_thread::sleep_for(3s);
  stop = true;
  caller.join();
  ASSERT_TRUE(WaitUntil([&] { return HealthWaiting(port) == 0; }, 40s)) << HealthWaiting(port);

  // Read while the daemon still runs: nothing waits for a restart.
  auto store = OpenStore(home);
  ASSERT_TRUE(store);
  auto rowsInOrder = db::typed::Many<std::string>(
      store->Read(), base::Context::Background(),
      "SELECT json_extract(arguments, '$.message') || ' ' || created_at FROM audit_log WHERE tool_name = 'echo' "
      "ORDER BY rowid");
  ASSERT_TRUE(rowsInOrder) << rowsInOrder.error().Message();
  std::lock_guard lk(mu);
  ASSERT_EQ(rowsInOrder->size(), answered.size());
  int late = 0;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    const std::string& row = (*rowsInOrder)[i];
    const auto space = row.find(' ');
    ASSERT_NE(space, std::string::npos) << row;
    const std::string marker = row.substr(0, space), createdAt = row.substr(space + 1);
    ASSERT_EQ(marker, answered[i].marker) << "row " << i << " is not the call answered " << i << "th";
    auto at = base::ParseRFC3339(createdAt);
    ASSERT_TRUE(at) << createdAt;
    // The row's time is the call's: before it was answered, and not long before.
    auto gap = answered[i].at - *at;
    if (gap < -50ms || gap > 2s) ++late;
  }
  EXPECT_EQ(late, 0) << "rows whose time is not their call's";
  EXPECT_EQ(std::filesystem::file_size(home.DataDir() + "/audit-spill.jsonl"), 0u);
  store.reset();
  Stop(d);
}

}  // namespace
