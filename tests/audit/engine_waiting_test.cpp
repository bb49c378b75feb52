// Entries the store refuses (another process holds its write lock) wait and are written, in
// order and chained, once it takes writes again: by the running engine, and by the next one
// when the first ended while they waited.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "audit/chain.hpp"
#include "audit/engine.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "db/pool.hpp"
#include "db/test_store.hpp"
#include "support/outside_lock.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using audit::AuditEngine;
using audit::AuditEntry;

namespace {

AuditEntry Entry(std::string tool) {
  AuditEntry e;
  e.Type = "audit";
  e.ServerID = "srv";
  e.ToolName = std::move(tool);
  e.Arguments = R"({"a":1})";
  e.Decision = "ALLOW";
  e.AccessMode = "full-access";
  return e;
}

class AuditWaitingTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The engine's own write pool over the same file, giving up on a held lock quickly.
    pool_ = std::make_unique<db::Pool>(db::PoolOptions{
        .uri = "file:" + StorePath(),
        .maxOpen = 1,
        .busyTimeout = 50ms,
        .beginStatement = "BEGIN IMMEDIATE",
    });
  }
  void TearDown() override {
    if (pool_) (void)pool_->Close();
    StoreTest::TearDown();
  }
  std::string StorePath() const { return (dir_ / "corvd.db").string(); }
  std::string SpillPath() const { return (dir_ / "audit-spill.jsonl").string(); }
  std::unique_ptr<AuditEngine> NewEngine(audit::Logger logger = {}) {
    auto e = audit::NewAuditEngine(pool_.get(), SpillPath(), 10000, std::move(logger));
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : nullptr;
  }
  int64_t Rows() { return Int("SELECT COUNT(*) FROM audit_log"); }
  std::string ToolsInOrder() { return Text("SELECT COALESCE(group_concat(tool_name, ','), '') FROM audit_log"); }
  void ExpectChainHolds() {
    auto report = audit::VerifyChain(ctx_, db_->Read());
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_TRUE(report->ok()) << report->detail;
  }
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::seconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
  static std::string Tools(const std::string& prefix, int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += (out.empty() ? "" : ",") + prefix + std::to_string(i);
    return out;
  }

  std::unique_ptr<db::Pool> pool_;
};

TEST_F(AuditWaitingTest, RefusedEntriesWaitAndAreWrittenInOrderOnceTheLockEnds) {
  std::vector<std::string> errors;
  auto engine = NewEngine([&](audit::Level level, std::string_view msg, const audit::Attrs&) {
    if (level == audit::Level::Error) errors.emplace_back(msg);
  });
  auto [ctx, cancel] = base::WithCancel(ctx_);
  engine->Start(ctx);
  engine->LogAsync(Entry("before"));
  ASSERT_TRUE(WaitUntil([&] { return Rows() == 1; }));

  auto lock = std::make_unique<corvd::testing::OutsideLock>(StorePath());
  for (int i = 0; i < 25; ++i) engine->LogAsync(Entry("t" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return engine->Waiting().waiting == 25; })) << engine->Waiting().waiting;
  auto waiting = engine->Waiting();
  EXPECT_NE(waiting.reason.find("locked"), std::string::npos) << waiting.reason;
  // Entries keep arriving while the lock is held; they wait behind the first ones.
  for (int i = 25; i < 40; ++i) engine->LogAsync(Entry("t" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return engine->Waiting().waiting == 40; })) << engine->Waiting().waiting;
  EXPECT_EQ(Rows(), 1);

  lock->Release();
  ASSERT_TRUE(WaitUntil([&] { return Rows() == 41; })) << Rows();
  EXPECT_EQ(ToolsInOrder(), "before," + Tools("t", 0, 40));
  ExpectChainHolds();
  EXPECT_TRUE(WaitUntil([&] { return engine->Waiting().waiting == 0; }));
  EXPECT_EQ(engine->Waiting().reason, "");
  EXPECT_EQ(engine->DroppedCount(), 0);
  // One record for the spell, not one per entry or per retry.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "audit: store refused audit entries; they wait"), 1);
  cancel();
  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(Rows(), 41);
}

TEST_F(AuditWaitingTest, EntriesStillRefusedAtTheEndAreWrittenByTheNextEngineBeforeItsOwn) {
  auto lock = std::make_unique<corvd::testing::OutsideLock>(StorePath());
  {
    auto engine = NewEngine();
    auto [ctx, cancel] = base::WithCancel(ctx_);
    engine->Start(ctx);
    for (int i = 0; i < 5; ++i) engine->LogAsync(Entry("a" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return engine->Waiting().waiting == 5; }));
    cancel();
    ASSERT_TRUE(engine->Close());
  }
  EXPECT_EQ(Rows(), 0);

  // The next start meets the lock too: what the first left waits, and its own entries behind.
  auto next = NewEngine();
  EXPECT_EQ(next->Waiting().waiting, 5);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  next->Start(ctx);
  for (int i = 0; i < 3; ++i) next->LogAsync(Entry("b" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return next->Waiting().waiting == 8; })) << next->Waiting().waiting;
  EXPECT_EQ(Rows(), 0);

  lock->Release();
  ASSERT_TRUE(WaitUntil([&] { return Rows() == 8; })) << Rows();
  EXPECT_EQ(ToolsInOrder(), Tools("a", 0, 5) + "," + Tools("b", 0, 3));
  ExpectChainHolds();
  cancel();
  ASSERT_TRUE(next->Close());
  // Nothing is left to write twice at a later start.
  EXPECT_FALSE(base::FileExists(audit::RetryPath(SpillPath())));
  auto third = NewEngine();
  EXPECT_EQ(Rows(), 8);
  EXPECT_EQ(third->Waiting().waiting, 0);
  ASSERT_TRUE(third->Close());
}

TEST_F(AuditWaitingTest, PastTheMemoryBoundWaitingEntriesMoveToTheSpillFileAndKeepTheirOrder) {
  auto engine = NewEngine();
  engine->SetWaitingMemoryLimit(1);  // every refused batch goes to the spill file
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto lock = std::make_unique<corvd::testing::OutsideLock>(StorePath());
  engine->Start(ctx);
  for (int i = 0; i < 10; ++i) engine->LogAsync(Entry("m" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return engine->Waiting().waiting == 10; }));
  // They wait in the spill file (or the retry file it becomes while a retry runs), not in memory.
  ASSERT_TRUE(WaitUntil([&] {
    std::string text;
    for (const auto& path : {SpillPath(), audit::RetryPath(SpillPath())})
      if (auto t = base::ReadFile(path)) text += *t;
    return std::count(text.begin(), text.end(), '\n') == 10;
  }));
  for (int i = 10; i < 15; ++i) engine->LogAsync(Entry("m" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return engine->Waiting().waiting == 15; })) << engine->Waiting().waiting;

  lock->Release();
  ASSERT_TRUE(WaitUntil([&] { return Rows() == 15; })) << Rows();
  EXPECT_EQ(ToolsInOrder(), Tools("m", 0, 15));
  ExpectChainHolds();
  EXPECT_EQ(engine->DroppedCount(), 0);
  EXPECT_TRUE(WaitUntil([&] { return engine->Waiting().waiting == 0; }));
  cancel();
  ASSERT_TRUE(engine->Close());
  auto left = base::ReadFile(SpillPath());
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "");
}

TEST_F(AuditWaitingTest, EntriesAFullQueueSpillsWhileTheStoreRefusesAreWrittenOnceItTakesWrites) {
  auto e = audit::NewAuditEngine(pool_.get(), SpillPath(), 2, {});
  ASSERT_TRUE(e);
  auto& engine = *e;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto lock = std::make_unique<corvd::testing::OutsideLock>(StorePath());
  engine->Start(ctx);
  engine->LogAsync(Entry("first"));
  ASSERT_TRUE(WaitUntil([&] { return engine->Waiting().waiting == 1; }));
  // The queue holds two: the rest go to the spill file.
  for (int i = 0; i < 10; ++i) engine->LogAsync(Entry("s" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return engine->Waiting().waiting >= 9; })) << engine->Waiting().waiting;

  lock->Release();
  ASSERT_TRUE(WaitUntil([&] { return Rows() == 11; })) << Rows();
  ExpectChainHolds();
  EXPECT_EQ(engine->DroppedCount(), 0);
  cancel();
  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(Rows(), 11);
}

TEST_F(AuditWaitingTest, ARowTheTableCanNeverTakeIsDroppedCountedAndDoesNotHoldUpTheRest) {
  // A trigger stands for a row the table refuses by itself (a constraint), which no retry mends.
  Exec(
      "CREATE TRIGGER refuse_poison BEFORE INSERT ON audit_log WHEN NEW.tool_name = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'constraint failed'); END");
  std::vector<std::string> errors;
  auto engine = NewEngine([&](audit::Level level, std::string_view msg, const audit::Attrs&) {
    if (level == audit::Level::Error) errors.emplace_back(msg);
  });
  for (auto t : {"x0", "poison", "x1"}) engine->LogAsync(Entry(t));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  engine->Start(ctx);
  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(ToolsInOrder(), "x0,x1");
  EXPECT_EQ(engine->DroppedCount(), 1);
  EXPECT_EQ(engine->Waiting().waiting, 0);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "audit: insert entry failed"), errors.end());
}

TEST_F(AuditWaitingTest, UnderALongLockEveryEntryWaitsInCallOrderWithItsTimeAndIsCounted) {
  // A small queue and a small memory bound: entries wait in the retry file, in memory and in the
  // spill file at once.
  auto made = audit::NewAuditEngine(pool_.get(), SpillPath(), 4, {});
  ASSERT_TRUE(made);
  auto& engine = *made;
  engine->SetWaitingMemoryLimit(600);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  engine->Start(ctx);
  auto lock = std::make_unique<corvd::testing::OutsideLock>(StorePath());
  const auto base = std::chrono::system_clock::now() - 1h;
  auto call = [&](int i) {
    auto e = Entry("c" + std::to_string(i));
    e.At = base + std::chrono::seconds(i);
    engine->LogAsync(e);
  };
  for (int i = 0; i < 60; ++i) {
    call(i);
    if (i % 7 == 0) std::this_thread::sleep_for(300ms);  // the flush task takes some in between
  }
  ASSERT_TRUE(WaitUntil([&] { return engine->Waiting().waiting == 60; })) << engine->Waiting().waiting;
  EXPECT_TRUE(base::FileExists(audit::RetryPath(SpillPath())));
  EXPECT_EQ(Rows(), 0);

  lock->Release();
  // Calls go on while the waiting ones are written.
  for (int i = 60; i < 80; ++i) call(i);
  ASSERT_TRUE(WaitUntil([&] { return Rows() == 80; })) << Rows();
  EXPECT_EQ(Text("SELECT group_concat(tool_name, ',') FROM (SELECT tool_name FROM audit_log ORDER BY rowid)"),
            Tools("c", 0, 80));
  // Each row has its call's time, not the time it was written.
  EXPECT_EQ(Text("SELECT created_at FROM audit_log WHERE tool_name = 'c0'"), base::FormatRFC3339Milli(base));
  EXPECT_EQ(Text("SELECT created_at FROM audit_log WHERE tool_name = 'c79'"),
            base::FormatRFC3339Milli(base + std::chrono::seconds(79)));
  ExpectChainHolds();
  EXPECT_TRUE(WaitUntil([&] { return engine->Waiting().waiting == 0; }));
  EXPECT_EQ(engine->DroppedCount(), 0);
  cancel();
  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(base::ReadFile(SpillPath()).value_or("x"), "");
  EXPECT_FALSE(base::FileExists(audit::RetryPath(SpillPath())));
}

}  // namespace
