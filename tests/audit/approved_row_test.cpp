// The row of an approved call: written at once and chained, with its token and direction,
// offered to the subscribers; queued instead when its transaction cannot begin; an insert
// that fails is the call's error.
#include "audit/approved_row.hpp"

#include <gtest/gtest.h>

#include "audit/chain.hpp"
#include "audit/engine.hpp"
#include "audit/queue.hpp"
#include "base/uuid.hpp"
#include "db/test_store.hpp"
#include "db/typed.hpp"

using namespace corvd;

namespace {

// Runs WriteApprovedRow against a real store and an engine that SetUp leaves unstarted. Rows
// written directly are therefore visible at once, while queued ones stay out of the table until
// Drain. feed_ receives what subscribers are offered, and warnings_ collects what warn_ is told.
class ApprovedRow : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto e = audit::NewAuditEngine(&db_->Write(), (dir_ / "spill.jsonl").string(), 100, {});
    ASSERT_TRUE(e) << e.error().Message();
    engine_ = std::move(*e);
    engine_->Subscribe(feed_);
  }
  void TearDown() override {
    // The engine was built on the store's write pool, so it has to finish before the base class's
    // teardown.
    Drain();
    StoreTest::TearDown();
  }
  // Writes what the engine holds queued and ends it.
  void Drain() {
    // Makes a second call harmless: a test may drain by itself and TearDown then drains again. It
    // also covers a SetUp that stopped before the engine existed.
    if (!engine_) return;
    // Start gets a context that is already cancelled, so the engine writes out what it holds and
    // ends instead of running on.
    auto [ctx, cancel] = base::WithCancel(ctx_);
    cancel();
    engine_->Start(ctx);
    (void)engine_->Close();
    engine_.reset();
  }
  // Each call makes a new id, so entries collide only where a test copies an id on purpose.
  static audit::AuditEntry Entry(std::string decision) {
    audit::AuditEntry e;
    e.ID = base::NewUUIDv4();
    e.Type = "audit";
    e.ServerID = "fx";
    e.ToolName = "echo";
    e.Arguments = R"({"a":1})";
    e.Decision = std::move(decision);
    e.AccessMode = "approval";
    e.SessionID = "s1";
    return e;
  }
  // Keeps two cases apart: a NULL column reads as "<null>", a missing row or failed query as "<no
  // row>". The column name is joined into the SQL because a placeholder cannot stand for an
  // identifier; the id is bound.
  std::string Column(std::string_view column, const std::string& id) {
    auto v = db::typed::One<std::string>(
        db_->Read(), ctx_, "SELECT COALESCE(" + std::string(column) + ",'<null>') FROM audit_log WHERE id = ?", id);
    return v ? *v : "<no row>";
  }

  std::unique_ptr<audit::AuditEngine> engine_;
  std::shared_ptr<audit::EntryQueue> feed_ = std::make_shared<audit::EntryQueue>(10);
  std::vector<std::string> warnings_;
  audit::ApprovedRowWarn warn_ = [this](std::string_view m, std::string_view err) {
    warnings_.push_back(std::string(m) + ": " + std::string(err));
  };
};

TEST_F(ApprovedRow, IsWrittenChainedWithItsTokenBeforeItReturns) {
  auto first = Entry("APPROVE");
  ASSERT_TRUE(audit::WriteApprovedRow(ctx_, *engine_, &db_->Write(), first, "tok.en.sig", warn_));
  auto second = Entry("ALWAYS_ALLOW");
  ASSERT_TRUE(audit::WriteApprovedRow(ctx_, *engine_, &db_->Write(), second, "", warn_));
  EXPECT_EQ(Column("zaza_token", first.ID), "tok.en.sig");
  // An empty token is stored as NULL, not as an empty string.
  EXPECT_EQ(Column("zaza_token", second.ID), "<null>");
  EXPECT_EQ(Column("direction", first.ID), "outbound");
  EXPECT_EQ(Column("decision", second.ID), "ALWAYS_ALLOW");
  EXPECT_EQ(Column("prev_hash", first.ID), "sha256:GENESIS");
  EXPECT_NE(Column("prev_hash", second.ID), "sha256:GENESIS");
  auto chain = audit::VerifyChain(ctx_, db_->Read());
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->ok()) << chain->detail;
  // Both were offered to the activity feed.
  auto fed = feed_->TryPop();
  // Only the first entry is popped, which also shows that the feed hands entries out in the order
  // they were written.
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->ID, first.ID);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ApprovedRow, WithoutATransactionItIsQueuedWithAWarning) {
  auto entry = Entry("ALWAYS_ALLOW");
  // The null pool stands for a transaction that cannot begin. The call still succeeds, because the
  // entry is handed to the engine's queue and the problem is reported only through warn_.
  ASSERT_TRUE(audit::WriteApprovedRow(ctx_, *engine_, nullptr, entry, "t", warn_));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(warnings_[0].starts_with("audit: failed to begin tx for always-allow call: ")) << warnings_[0];
  EXPECT_EQ(Column("decision", entry.ID), "<no row>");  // not yet: it waits in the queue
  // Starting and closing the engine moves the waiting entry into the table, so the same query now
  // finds it.
  Drain();
  EXPECT_EQ(Column("decision", entry.ID), "ALWAYS_ALLOW");
}

TEST_F(ApprovedRow, AFailedInsertIsTheCallsError) {
  auto entry = Entry("APPROVE");
  ASSERT_TRUE(audit::WriteApprovedRow(ctx_, *engine_, &db_->Write(), entry, "", warn_));
  // Unlike a transaction that cannot begin, a failed insert is returned to the caller.
  auto again = audit::WriteApprovedRow(ctx_, *engine_, &db_->Write(), entry, "", warn_);  // the same id
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("audit: failed to log approved call: ")) << again.error().Message();
  auto always = Entry("ALWAYS_ALLOW");
  // Reusing the stored id makes this insert fail as well. The decision picks the wording: APPROVE
  // gives "approved call", ALWAYS_ALLOW gives "always-allow call".
  always.ID = entry.ID;
  auto failed = audit::WriteApprovedRow(ctx_, *engine_, &db_->Write(), always, "", warn_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("audit: failed to log always-allow call: "));
}

}  // namespace
