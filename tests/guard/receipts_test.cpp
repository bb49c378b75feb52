// Signed receipts: the canonical argument hash, the chain of a session, signatures that verify
// with the public key alone, and a failed insert that leaves the chain where it was.
#include "guard/receipts.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "guard/zaza_keys.hpp"
#include "support/store.hpp"

namespace corvd::guard {
namespace {

std::string HashOf(std::string_view json) {
  if (json.empty()) return CanonicalArgsHash(nullptr);
  auto v = base::json::Parse(json);
  EXPECT_TRUE(v && v->is_object()) << json;
  return CanonicalArgsHash(&v->as_object());
}

TEST(CanonicalArgsHash, SortedFloatForm) {
  const std::string empty = "sha256:" + base::Sha256Hex("{}");
  struct Case {
    std::string args, canonical;
  };
  const std::vector<Case> cases = {
      {"", "{}"},
      {"{}", "{}"},
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"({ "a" : "x", "b" : 1.0 })", R"({"a":"x","b":1})"},
      {R"({"z":{"d":[3,{"y":1,"x":2}],"c":null}})", R"({"z":{"c":null,"d":[3,{"x":2,"y":1}]}})"},
      {R"({"n":1e21,"m":0.000001,"k":12345678901234567890})", R"({"k":12345678901234567000,"m":0.000001,"n":1e+21})"},
      {R"({"t":"<a&b>"})", R"({"t":"\u003ca\u0026b\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashOf(c.args), "sha256:" + base::Sha256Hex(c.canonical)) << c.args;
  EXPECT_EQ(HashOf(""), empty);
}

class Receipts : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto k = ZAZAKeyStore::New((dir_ / "guard-signing.pem").string());
    ASSERT_TRUE(k);
    keys_ = std::move(*k);
    store_ = std::make_unique<ReceiptStore>(db_->Write(), *keys_);
  }
  void TearDown() override {
    store_.reset();
    StoreTest::TearDown();
  }
  IssueRequest Req(std::string decision, std::string args = R"({"b":1,"a":"x"})") {
    IssueRequest r;
    r.sessionID = "s1";
    r.tool = "echo";
    r.decision = std::move(decision);
    r.arguments = base::json::Parse(args)->as_object();
    return r;
  }
  bool Verifies(const Receipt& r) {
    std::string sig = r.signature.substr(6);
    auto der = base::Base64URLDecode(sig);
    return r.signature.starts_with("ES256:") && der && keys_->PrivKey().VerifyDER(SignableJSON(r), *der);
  }
  std::unique_ptr<ZAZAKeyStore> keys_;
  std::unique_ptr<ReceiptStore> store_;
};

TEST_F(Receipts, ChainOfASessionAndWhatIsStored) {
  auto first = store_->Issue(ctx_, Req("allowed"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->prev_hash, "sha256:SESSION_START");
  EXPECT_EQ(first->caller, "anonymous");
  EXPECT_TRUE(Verifies(*first));
  auto json = base::json::Marshal(ToJSON(*first));
  EXPECT_EQ(json.find("decided_by"), std::string::npos);
  EXPECT_EQ(json.find("decided_at"), std::string::npos);
  EXPECT_EQ(json.find("approval_token_id"), std::string::npos);

  auto req = Req("approved", R"({"a":"x","b":1})");
  req.decidedBy = "operator";
  req.decidedAt = "2026-01-02T03:04:05Z";
  req.approvalRequestID = "req-1";
  auto second = store_->Issue(ctx_, req);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->prev_hash, "sha256:" + base::Sha256Hex(first->signature));
  EXPECT_EQ(second->arguments_hash, first->arguments_hash);
  EXPECT_TRUE(Verifies(*second));

  // Another session starts its own chain.
  auto elsewhere = Req("denied");
  elsewhere.sessionID = "s2";
  EXPECT_EQ(store_->Issue(ctx_, elsewhere)->prev_hash, "sha256:SESSION_START");

  auto list = store_->ListBySession(ctx_, "s1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& r : *list) EXPECT_TRUE(Verifies(r)) << r.receipt_id;
  auto got = store_->Get(ctx_, second->receipt_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(base::json::Marshal(ToJSON(*got)), base::json::Marshal(ToJSON(*second)));
  EXPECT_EQ(got->decided_at.value_or(""), "2026-01-02T03:04:05Z");
  auto missing = store_->Get(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "zaza_receipts: receipt \"nope\" not found");
  EXPECT_TRUE(store_->ListBySession(ctx_, "none")->empty());
}

TEST_F(Receipts, FailedInsertLeavesTheNextLinkValid) {
  auto first = store_->Issue(ctx_, Req("allowed"));
  ASSERT_TRUE(first);
  // The table refuses a decision it does not know.
  auto failed = store_->Issue(ctx_, Req("bogus"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("zaza_receipts: insert: ")) << failed.error().Message();
  auto next = store_->Issue(ctx_, Req("allowed"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->prev_hash, "sha256:" + base::Sha256Hex(first->signature));
}

TEST_F(Receipts, CleanUpRemovesOnlyOldReceipts) {
  auto old = store_->Issue(ctx_, Req("allowed"));
  auto recent = store_->Issue(ctx_, Req("allowed"));
  ASSERT_TRUE(old && recent);
  Exec("UPDATE zaza_receipts SET created_at = datetime('now', '-91 days') WHERE receipt_id = ?", old->receipt_id);
  Exec("UPDATE zaza_receipts SET created_at = datetime('now', '-89 days') WHERE receipt_id = ?", recent->receipt_id);
  ASSERT_TRUE(store_->DeleteExpired(ctx_));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zaza_receipts"), 1);
  EXPECT_TRUE(store_->Get(ctx_, recent->receipt_id));
}

}  // namespace
}  // namespace corvd::guard
