// A write's result is the write's, its commit included: the statements that return the rows they
// write (RETURNING) fail when their commit fails, and nothing they wrote stays.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/queries_guard_oauth.hpp"
#include "db/queries_watched_servers.hpp"
#include "db/test_store.hpp"
#include "support/file_size_limit.hpp"

namespace corvd::db {
namespace {

using corvd::testing::FileSizeLimit;

// A write's outcome without its row.
template <typename T>
base::Status Outcome(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

constexpr std::string_view kNow = "2030-01-01T00:00:00Z";
constexpr std::string_view kLater = "2031-01-01T00:00:00Z";

class WriteResultsTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    GuardOAuthQueries g(db_->Write());
    ASSERT_TRUE(g.InsertClient(ctx_, "client", "Client", "[\"http://127.0.0.1/cb\"]"));
    ASSERT_TRUE(g.InsertAuthCode(ctx_, "code", "client", "http://127.0.0.1/cb", "challenge", "sub", "a@example.com",
                                 NullString::Null(), kLater, "iss", ""));
    ASSERT_TRUE(g.InsertRefreshToken(ctx_, "hash", "client", "sub", "a@example.com", kLater, "iss", ""));
  }
};

// Each statement writes and returns a row; under a store that cannot grow its log the commit
// fails after the first row was read, which must be the statement's failure.
TEST_F(WriteResultsTest, AStatementThatReturnsRowsFailsWithItsCommit) {
  struct Case {
    std::string name;
    std::function<base::Status(DBTX&)> write;
    std::string rowsLeft;  // counts the rows the write adds or removes
    int64_t before;        // that count before (and, after the failed write, still)
  };
  const std::vector<Case> cases = {
      {"InsertRuleset", [&](DBTX& db) { return Outcome(RulesetQueries(db).InsertRuleset(ctx_, "r-new", "new")); },
       "SELECT COUNT(*) FROM rulesets WHERE id = 'r-new'", 0},
      {"InsertTokenOptimizerPolicy",
       [&](DBTX& db) {
         TokenOptimizerPolicyParams p;
         p.id = "custom-new";
         p.name = "new";
         return Outcome(TokenOptimizerPolicyQueries(db).InsertTokenOptimizerPolicy(ctx_, p));
       },
       "SELECT COUNT(*) FROM token_optimizer_policies WHERE id = 'custom-new'", 0},
      {"RedeemGuardAuthCode",
       [&](DBTX& db) { return Outcome(GuardOAuthQueries(db).RedeemAuthCode(ctx_, "code", kNow)); },
       "SELECT COUNT(*) FROM guard_auth_codes WHERE code = 'code'", 1},
      {"RetireGuardRefreshToken",
       [&](DBTX& db) { return Outcome(GuardOAuthQueries(db).RetireRefreshToken(ctx_, "hash", "client", kNow)); },
       "SELECT COUNT(*) FROM guard_refresh_tokens WHERE token_hash = 'hash'", 1},
      {"InsertFoundServer",
       [&](DBTX& db) {
         return Outcome(FoundServerQueries(db).InsertFoundServer(ctx_,
                                                                 {.id = "s-new",
                                                                  .name = "found",
                                                                  .client = "cursor",
                                                                  .config_path = "/c.json",
                                                                  .transport = "stdio",
                                                                  .conn_status = "unknown",
                                                                  .route_status = "direct"},
                                                                 "pending"));
       },
       "SELECT COUNT(*) FROM servers WHERE id = 's-new'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Int(c.rowsLeft), c.before);
    {
      FileSizeLimit limit(1);
      ASSERT_TRUE(limit.Ok());
      auto st = c.write(db_->Write());
      limit.Lift();
      EXPECT_FALSE(st) << "reported success over a failed commit";
      if (st) continue;
    }
    EXPECT_EQ(Int(c.rowsLeft), c.before);
    // The store writes again once it can, and the same write then succeeds.
    auto again = c.write(db_->Write());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_NE(Int(c.rowsLeft), c.before);
  }
}

// Inside a transaction the statement's rows come back and the failure is the commit's.
TEST_F(WriteResultsTest, ATransactionsFailedCommitIsItsFailure) {
  auto tx = db_->Write().BeginTx(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();
  auto row = RulesetQueries(**tx).InsertRuleset(ctx_, "r-tx", "in tx");
  ASSERT_TRUE(row) << row.error().Message();
  FileSizeLimit limit(1);
  ASSERT_TRUE(limit.Ok());
  auto st = (*tx)->Commit();
  limit.Lift();
  ASSERT_FALSE(st);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM rulesets WHERE id = 'r-tx'"), 0);
}

}  // namespace
}  // namespace corvd::db
