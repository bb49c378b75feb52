// The chain across processes: two writers on one database file, and a writer killed mid-burst.
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "audit/chain.hpp"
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

}  // namespace
