// The engines in the running daemon: the activity WebSocket and broadcast route, the audit spill
// file written at the next start, the start-up sweep of approvals, and the shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/typed.hpp"
#include "support/ws_client.hpp"

using namespace corvd::testing;
using namespace std::chrono_literals;
namespace base = corvd::base;

namespace {

std::unique_ptr<WsClient> Dial(int port, const std::string& origin, int* status = nullptr) {
  auto d = WsClient::Dial(static_cast<uint16_t>(port),
                          {.path = "/api/ws/activity", .host = "127.0.0.1:" + std::to_string(port), .origin = origin});
  if (status) *status = d.status;
  return std::move(d.client);
}

std::string ReadText(WsClient& ws) {
  auto m = ws.Read();
  return m ? m->data : "read: " + ws.Error();
}

// A statement of the test's own on the daemon's database file.
template <typename... A>
std::string QueryText(const std::string& dbPath, std::string_view sql, const A&... args) {
  auto database = corvd::db::Open(base::Context::Background(), dbPath);
  if (!database) return "open: " + database.error().Message();
  auto out = corvd::db::typed::One<std::string>((*database)->Read(), base::Context::Background(), sql, args...);
  if (!out) return "query: " + out.error().Message();
  return *out;
}

template <typename... A>
void Exec(const std::string& dbPath, std::string_view sql, const A&... args) {
  auto database = corvd::db::Open(base::Context::Background(), dbPath);
  ASSERT_TRUE(database);
  auto r = (*database)->Write().ExecContext(base::Context::Background(), sql, args...);
  ASSERT_TRUE(r) << r.error().Message();
}

class ActivityTest : public ::testing::Test {
 protected:
  void Start() {
    daemon_ = std::make_unique<Daemon>(home_.Path());
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
  }
  int Stop() {
    daemon_->Signal(SIGTERM);
    return daemon_->WaitExit();
  }
  std::string DbPath() const { return home_.DataDir() + "/corvd.db"; }

  TempHome home_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

TEST_F(ActivityTest, BroadcastReachesWebSocketClientsInOrder) {
  Start();
  EXPECT_NE(daemon_->Stderr().find("corvd: audit engine started (spill: " + home_.DataDir() + "/audit-spill.jsonl)"),
            std::string::npos)
      << daemon_->Stderr();
  auto a = Dial(port_, "");
  auto b = Dial(port_, "http://localhost:" + std::to_string(port_));
  ASSERT_TRUE(a && b);
  std::this_thread::sleep_for(100ms);  // both registered with the hub
  for (int i = 0; i < 20; ++i) {
    auto r = Call(port_, "POST", "/api/dev/broadcast", {}, R"({"type":"tick","data":{"n":)" + std::to_string(i) + "}}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
  for (auto* ws : {a.get(), b.get()})
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(ReadText(*ws), R"({"data":{"n":)" + std::to_string(i) + R"(},"type":"tick"})");

  auto bad = Call(port_, "POST", "/api/dev/broadcast", {}, R"({"data":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid JSON\n");
  EXPECT_TRUE(a->Close(1000)) << a->Error();
  EXPECT_TRUE(b->Close(1000)) << b->Error();
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ActivityTest, OriginsOfOtherSitesAreRefused) {
  Start();
  int status = 0;
  EXPECT_FALSE(Dial(port_, "https://localhost:" + std::to_string(port_), &status));
  EXPECT_EQ(status, 403);
  EXPECT_FALSE(Dial(port_, "http://evil.example", &status));
  EXPECT_EQ(status, 403);
  // Another local web application (another port) is another site.
  EXPECT_FALSE(Dial(port_, "http://localhost:1", &status));
  EXPECT_EQ(status, 403);
  // This client leaves at once, while the daemon may already be stopping: its connection must
  // not hold the shutdown up.
  EXPECT_TRUE(Dial(port_, "http://127.0.0.1:" + std::to_string(port_)));
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(daemon_->Stderr().find("corvd: shutdown error"), std::string::npos) << daemon_->Stderr();
}

// What a client that reads too slowly finds: the bursts in order, and a "missed_events" notice
// standing for every burst it was too slow to take.
struct SlowClientView {
  int got = 0;
  std::uint64_t missed = 0;
  int next = 0;
  void Take(const std::string& data) {
    if (data.find("\"missed_events\"") != std::string::npos) {
      auto at = data.find("\"count\":");
      ASSERT_NE(at, std::string::npos) << data;
      missed += std::stoull(data.substr(at + 8));
      EXPECT_NE(data.find("events\"},\"type\":\"missed_events\"}"), std::string::npos) << data;
      return;
    }
    auto at = data.find("\"n\":");
    ASSERT_NE(at, std::string::npos);
    const int n = std::stoi(data.substr(at + 4));
    EXPECT_GE(n, next);  // in order, gaps where the notice stands
    next = n + 1;
    ++got;
  }
};

TEST_F(ActivityTest, AClientThatBarelyReadsMissesMessagesAloneWhileOthersAndHealthCarryOn) {
  Start();
  auto slow = Dial(port_, "");
  auto fast = Dial(port_, "");
  ASSERT_TRUE(slow && fast);
  std::this_thread::sleep_for(100ms);
  const int total = 600;
  std::atomic<int> received{0};
  std::atomic<bool> inOrder{true};
  std::thread reader([&] {
    for (int i = 0; i < total; ++i) {
      auto m = fast->Read();
      if (!m) return;
      const std::string& text = m->data;
      if (text.find("\"n\":" + std::to_string(i) + ",") == std::string::npos) inOrder = false;
      ++received;
    }
  });
  // The slow client takes one message every 5 s while the bursts last: far too slow for them,
  // but within the server's write timeout (30 s without a byte taken), which would rightly drop
  // a client that takes nothing at all, however long a loaded machine makes the bursts.
  SlowClientView view;
  std::atomic<bool> burstsDone{false};
  std::atomic<bool> slowLost{false};
  std::thread trickle([&] {
    while (!burstsDone.load()) {
      for (int i = 0; i < 50 && !burstsDone.load(); ++i) std::this_thread::sleep_for(100ms);
      if (burstsDone.load()) break;
      auto m = slow->Read();
      if (!m) {
        slowLost = true;
        return;
      }
      view.Take(m->data);
    }
  });
  std::string pad(64 * 1024, 'p');
  std::chrono::nanoseconds slowestHealth{0};
  for (int i = 0; i < total; ++i) {
    std::string body = R"({"type":"burst","data":{"n":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}}";
    for (;;) {
      auto r = Call(port_, "POST", "/api/dev/broadcast", {}, body);
      if (r.status == 200) break;
      ASSERT_EQ(r.status, 503) << r.body;  // the hub's queue is full for a moment: post again
      std::this_thread::sleep_for(1ms);
    }
    if (i % 50 == 0) {
      auto t0 = std::chrono::steady_clock::now();
      auto h = Call(port_, "GET", "/api/health");
      slowestHealth = std::max(slowestHealth, std::chrono::steady_clock::now() - t0);
      EXPECT_EQ(h.status, 200);
    }
  }
  burstsDone = true;
  trickle.join();
  reader.join();
  EXPECT_EQ(received.load(), total);
  EXPECT_TRUE(inOrder.load());
  EXPECT_LT(slowestHealth, 10s);
  ASSERT_FALSE(slowLost.load()) << slow->Error();

  // The slow client was not dropped: reading now, it finds the rest in order, the gaps stood for.
  while (view.got + static_cast<int>(view.missed) < total) {
    auto m = slow->Read();
    ASSERT_TRUE(m) << slow->Error();
    view.Take(m->data);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(view.got + static_cast<int>(view.missed), total);
  EXPECT_GT(view.missed, 0u);
  // Both clients are still connected: the shutdown closes them instead of waiting for them (a
  // shutdown that waited would run into its limit and say so).
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(daemon_->Stderr().find("corvd: shutdown error"), std::string::npos) << daemon_->Stderr();
}

TEST_F(ActivityTest, SpilledEntriesAreWrittenAtTheNextStart) {
  ASSERT_TRUE(base::MkdirAll(home_.DataDir(), 0700));
  std::string spill = home_.DataDir() + "/audit-spill.jsonl";
  {
    std::ofstream f(spill);
    f << R"({"type":"audit","id":"spilled-1","server_id":"srv","tool_name":"write","arguments":"{}","decision":"DENY","deny_reason":"r","access_mode":"full-access","session_id":"","agent_pwd":"","org_subdomain":"","created_at":"2024-03-04T05:06:07.089Z"})"
      << "\n";
  }
  ::chmod(spill.c_str(), 0600);
  Start();
  EXPECT_EQ(QueryText(DbPath(), "SELECT created_at FROM audit_log WHERE id = 'spilled-1'"), "2024-03-04T05:06:07.089Z");
  EXPECT_EQ(QueryText(DbPath(), "SELECT prev_hash FROM audit_log WHERE id = 'spilled-1'"), "sha256:GENESIS");
  EXPECT_EQ(base::ReadFile(spill).value_or("x"), "");
  struct stat st {};
  ASSERT_EQ(::stat(spill.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Stop(), 0);
  EXPECT_NE(daemon_->Stderr().find("corvd: shutdown complete"), std::string::npos);
}

TEST_F(ActivityTest, StartUpSweepClosesExpiredApprovals) {
  Start();
  EXPECT_EQ(Stop(), 0);
  Exec(DbPath(), "INSERT INTO pending_approvals (ref, server_id, tool_name, expires_at) VALUES (?, 's', 't', ?)",
       std::string("CORVD-OLD1"), std::string("2000-01-01T00:00:00Z"));
  Exec(DbPath(), "INSERT INTO pending_approvals (ref, server_id, tool_name, expires_at) VALUES (?, 's', 't', ?)",
       std::string("CORVD-NEW1"), std::string("2200-01-01T00:00:00+05:30"));
  Exec(DbPath(), "INSERT INTO pending_approvals (ref, server_id, tool_name, expires_at) VALUES (?, 's', 't', ?)",
       std::string("CORVD-BAD1"), std::string("soon"));
  Start();
  EXPECT_EQ(QueryText(DbPath(), "SELECT status FROM pending_approvals WHERE ref = 'CORVD-OLD1'"), "timeout");
  EXPECT_EQ(QueryText(DbPath(), "SELECT status FROM pending_approvals WHERE ref = 'CORVD-NEW1'"), "pending");
  EXPECT_EQ(QueryText(DbPath(), "SELECT status FROM pending_approvals WHERE ref = 'CORVD-BAD1'"), "pending");
  EXPECT_NE(daemon_->Stderr().find("intercept: sweep stale: parse expiry for ref CORVD-BAD1: "), std::string::npos)
      << daemon_->Stderr();
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
