// Access requests over the store: creation, listing, deciding once, and the identity rule an
// approval adds.
#include "guard/access_requests.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/store.hpp"

namespace corvd::guard {
namespace {

// Takes access requests through their life against the test store: a session files one, a listing
// shows it, and an operator's decision settles it. A request starts as pending and can be decided
// once, so the steps depend on the order in which they run. An approval must name a ruleset and,
// where the requester has an e-mail, leaves an identity rule behind, which is read back from the
// database at the end.
class AccessRequests : public testing::StoreTest {
 protected:
  static ZAZASession Session(std::string sub, std::string email) {
    ZAZASession s;
    s.IsZAZA = true;
    s.Subject = std::move(sub);
    s.Email = std::move(email);
    s.Claims = ZAZAClaims{.Issuer = "localhost:8766"};
    return s;
  }
};

TEST_F(AccessRequests, CreateListAndDecide) {
  AddRuleset("rs1", "Ruleset one");
  EXPECT_EQ(CreateAccessRequest(ctx_, db_->Write(), nullptr, std::nullopt, {}, "m").error().Message(),
            "access requests require authentication");
  // An e-mail alone does not identify a requester: an empty subject is refused just as a missing
  // session is.
  EXPECT_FALSE(CreateAccessRequest(ctx_, db_->Write(), nullptr, Session("", "x@y"), {}, "m"));

  auto a = CreateAccessRequest(ctx_, db_->Write(), nullptr, Session("anonymous", ""), std::vector<std::string>{"echo"},
                               "please");
  auto b = CreateAccessRequest(ctx_, db_->Write(), nullptr, Session("u1", "u1@example.com"), std::nullopt, "");
  ASSERT_TRUE(a && b);
  // Backdates the first request, so that the newest-first order checked below does not rest on two
  // inserts made moments apart.
  Exec("UPDATE guard_access_requests SET created_at = datetime('now', '-1 minute') WHERE id = ?", *a);

  auto all = ListAccessRequests(ctx_, db_->Write(), "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, *b);  // newest first
  EXPECT_FALSE((*all)[0].requested_tools.has_value());
  // Compared as a fragment that stops at the created_at key, since the value after it depends on
  // the clock.
  auto first = base::json::Marshal(ToJSON((*all)[1]));
  EXPECT_NE(
      first.find(R"("requester_sub":"anonymous","requester_iss":"localhost:8766","requester_email":"",)"
                 R"("requested_tools":["echo"],"message":"please","status":"pending","decided_by":"","created_at")"),
      std::string::npos)
      << first;

  struct Case {
    std::string id, decision, ruleset, wantError;
  };
  // The rows share one store, so their order counts: the two refused decisions must leave the
  // first request pending for the denial in the third row, and the fourth then finds it already
  // decided.
  const std::vector<Case> cases = {
      {*a, "maybe", "rs1", "invalid decision \"maybe\": must be 'approved' or 'denied'"},
      {*a, "approved", "", "ruleset_id is required for approval"},
      {*a, "denied", "", ""},
      {*a, "denied", "", "request not found or already decided"},
      {"nope", "denied", "", "request not found or already decided"},
      {*b, "approved", "rs1", ""},
  };
  for (const auto& c : cases) {
    auto st = DecideAccessRequest(ctx_, db_->Write(), nullptr, c.id, c.decision, c.ruleset, "operator");
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.wantError) << c.decision << " " << c.ruleset;
  }
  EXPECT_TRUE(ListAccessRequests(ctx_, db_->Write(), "pending")->empty());
  EXPECT_TRUE(ListAccessRequests(ctx_, db_->Write(), "unknown")->empty());
  auto approved = ListAccessRequests(ctx_, db_->Write(), "approved");
  ASSERT_EQ(approved->size(), 1u);
  EXPECT_EQ((*approved)[0].approved_ruleset_id, "rs1");
  EXPECT_EQ((*approved)[0].decided_by, "operator");
  EXPECT_FALSE((*approved)[0].decided_at.empty());
  // The approval bound the requester's e-mail to the ruleset; the denial bound nothing.
  // An approved requester without an e-mail gets no rule.
  auto c = CreateAccessRequest(ctx_, db_->Write(), nullptr, Session("u2", ""), std::nullopt, "");
  ASSERT_TRUE(c);
  EXPECT_TRUE(DecideAccessRequest(ctx_, db_->Write(), nullptr, *c, "approved", "rs1", "operator"));
  EXPECT_EQ(Text("SELECT status FROM guard_access_requests WHERE id = ?", *c), "approved");
  // Joins the columns into one string, so that a single comparison covers the whole rule,
  // including its priority of 50 and its enabled flag of 1.
  EXPECT_EQ(Text("SELECT claim_key || ' ' || operator || ' ' || value || ' ' || ruleset_id || ' ' || priority || ' ' "
                 "|| enabled FROM guard_identity_rules"),
            "email equals u1@example.com rs1 50 1");
}

}  // namespace
}  // namespace corvd::guard
