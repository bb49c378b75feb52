// The chain across processes: two writers on one database file, and a writer killed mid-burst.
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "audit/chain.hpp"
#include "audit/engine.hpp"
#include "db/test_store.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

std::string HelperPath() {
  const char* b = std::getenv("CORVD_BINARY_DIR");
  return std::string(b ? b : CORVD_TEST_BINARY_DIR) + "/tests/audit/audit_writer_helper";
}

class AuditProcessTest : public corvd::testing::StoreTest {
 protected:
  std::unique_ptr<base::Process> Start(const std::string& count, const std::string& tag) {
    base::ProcessOptions opts;
    opts.argv = {HelperPath(), (dir_ / "corvd.db").string(), count, tag};
    opts.stdoutMode = base::Stdio::Null;
    auto p = base::Process::Start(opts);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }
  void ExpectChainHolds() {
    auto report = audit::VerifyChain(ctx_, db_->Read());
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_TRUE(report->ok()) << report->detail;
  }
};

TEST_F(AuditProcessTest, TwoProcessesWritingAtOnceKeepOneChain) {
  auto a = Start("1500", "a");
  auto b = Start("1500", "b");
  ASSERT_TRUE(a && b);
  for (auto* p : {a.get(), b.get()}) {
    auto st = p->WaitFor(60s);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->code, 0);
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE server_id = 'a'"), 1500);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE server_id = 'b'"), 1500);
  ExpectChainHolds();
}

TEST_F(AuditProcessTest, KillDuringABurstLeavesAChainThatVerifies) {
  auto p = Start("forever", "k");
  ASSERT_TRUE(p);
  for (int i = 0; i < 1000 && Int("SELECT COUNT(*) FROM audit_log") < 2000; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(Int("SELECT COUNT(*) FROM audit_log"), 2000);
  ASSERT_TRUE(p->Signal(SIGKILL));
  (void)p->WaitFor(10s);
  ExpectChainHolds();
  // The store takes further rows on the same chain.
  ASSERT_TRUE(audit::InsertChained(ctx_, db_->Write(), [] {
    db::InsertAuditEntryParams r;
    r.id = "after-kill";
    r.server_id = "s";
    r.tool_name = "t";
    r.decision = "ALLOW";
    r.access_mode = "x";
    return r;
  }()));
  ExpectChainHolds();
}

TEST_F(AuditProcessTest, AWriterKilledBetweenTheCommitsOfABatchLosesAndRepeatsNothing) {
  // Killed while its batches go in a few rows per commit: part of a batch may be in the table
  // and the rest only in the journal. The next engine over the same files writes the rest, so
  // every entry the writer queued up to its last one is there once.
  auto p = Start("forever", "k");
  ASSERT_TRUE(p);
  for (int i = 0; i < 1000 && Int("SELECT COUNT(*) FROM audit_log") < 1500; ++i) std::this_thread::sleep_for(7ms);
  ASSERT_TRUE(p->Signal(SIGKILL));
  (void)p->WaitFor(10s);
  const std::string spill = (dir_ / "corvd.db").string() + ".k.spill";
  // The last entry the writer queued is the journal's highest.
  int64_t lastQueued = -1;
  for (const auto& path : {audit::OldJournalPath(spill), audit::JournalPath(spill)}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find("\"tool_name\":\"tool-");
      if (at != std::string::npos) lastQueued = std::max<int64_t>(lastQueued, std::atoll(line.c_str() + at + 18));
    }
  }
  ASSERT_GE(lastQueued, 0) << "the writer was killed with nothing pending";
  auto next = audit::NewAuditEngine(&db_->Write(), spill, 10000, {});
  ASSERT_TRUE(next) << next.error().Message();
  const int64_t rows = Int("SELECT COUNT(*) FROM audit_log WHERE server_id = 'k'");
  EXPECT_GE(rows, 1500);
  EXPECT_GE(rows, lastQueued + 1);
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT id) FROM audit_log WHERE server_id = 'k'"), rows);
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT tool_name) FROM audit_log WHERE server_id = 'k'"), rows);
  EXPECT_EQ(Int("SELECT MAX(CAST(substr(tool_name, 6) AS INTEGER)) FROM audit_log WHERE server_id = 'k'"), rows - 1);
  ExpectChainHolds();
}

}  // namespace
