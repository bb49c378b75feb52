// The membership store: JWTs sealed per organisation, clear ones of older stores still read,
// and the claims reader behind the display data and the role test.
#include "team/team_tokens.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "secrets/store.hpp"
#include "support/store.hpp"
#include "team/jwt_claims.hpp"

namespace corvd::team {
namespace {

using testing::StoreTest;

class TeamTokensTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // vault would be built on a store that may not have opened.
    if (HasFatalFailure()) return;
    secrets::Key key;
    key.fill(0x42);
    vault_ = std::make_unique<secrets::SecretStore>(db_->Write(), key);
  }
  void TearDown() override {
    // The vault was built on the store's write connection, so it goes before the base class takes
    // the store down.
    vault_.reset();
    StoreTest::TearDown();
  }
  db::UpsertTeamTokenParams Membership(const std::string& org, const std::string& jwt) {
    // Filled by position, so the order must follow the fields of the struct. The 0 is
    // whitelist_enforcement and the last text is the override policy.
    return {org, jwt, "admin", "team", 3, "Ada", "ada@example.com", 0, "permissive"};
  }
  std::unique_ptr<secrets::SecretStore> vault_;
};

// Looks at the stored column itself as well as at what loading returns, since a round trip alone
// would also succeed with a token kept in the clear.
TEST_F(TeamTokensTest, StoredSealedAndOpenedPerOrganisation) {
  ASSERT_TRUE(StoreTeamMembership(ctx_, db_->Write(), vault_.get(), Membership("acme", "h.p.s")));
  std::string stored = Text("SELECT jwt FROM team_tokens WHERE org_subdomain = 'acme'");
  EXPECT_TRUE(stored.starts_with("sealed:v1:")) << stored;
  EXPECT_EQ(stored.find("h.p.s"), std::string::npos);
  EXPECT_EQ(LoadTeamToken(ctx_, db_->Read(), vault_.get(), "acme").value(), "h.p.s");
  // An organisation without a row gives empty text, not an error. A sealed value that does not
  // open, as below, gives the same.
  EXPECT_EQ(LoadTeamToken(ctx_, db_->Read(), vault_.get(), "other").value(), "");

  // A sealed value copied to another organisation's row does not open there.
  Exec(
      "INSERT INTO team_tokens (org_subdomain, jwt, role, plan, member_count, display_name, email, "
      "whitelist_enforcement, ruleset_override_policy) VALUES ('beta', ?, '', '', 0, '', '', 0, 'permissive')",
      stored);
  EXPECT_EQ(LoadTeamToken(ctx_, db_->Read(), vault_.get(), "beta").value(), "");
  // Without the vault key nothing sealed opens, and nothing is stored in the clear.
  EXPECT_EQ(LoadTeamToken(ctx_, db_->Read(), nullptr, "acme").value(), "");
  // Storing without a key is refused outright, and the count of rows shows that nothing was left
  // behind.
  EXPECT_FALSE(StoreTeamMembership(ctx_, db_->Write(), nullptr, Membership("gamma", "x.y.z")));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM team_tokens WHERE org_subdomain = 'gamma'"), 0);
}

// A value without the "sealed:v1:" mark is handed back as it is. Reading does not change it; the
// next store of the membership seals it.
TEST_F(TeamTokensTest, ClearTokenOfAnOlderStoreIsReadThenSealedOnWrite) {
  Exec(
      "INSERT INTO team_tokens (org_subdomain, jwt, role, plan, member_count, display_name, email, "
      "whitelist_enforcement, ruleset_override_policy) VALUES ('acme', 'a.b.c', '', '', 0, '', '', 1, 'strict')");
  auto m = FindTeamMembership(ctx_, db_->Read(), vault_.get(), "acme");
  // Two questions in one: whether the query worked, and whether it found a row.
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->jwt, "a.b.c");
  EXPECT_EQ((*m)->whitelist_enforcement, 1);
  ASSERT_TRUE(StoreTeamMembership(ctx_, db_->Write(), vault_.get(), Membership("acme", (*m)->jwt)));
  EXPECT_TRUE(Text("SELECT jwt FROM team_tokens").starts_with("sealed:v1:"));
  // The same token must come back through the sealed path as came through the clear one.
  EXPECT_EQ(LoadTeamToken(ctx_, db_->Read(), vault_.get(), "acme").value(), "a.b.c");
}

// The header "h" and the signature "sig" are not even valid parts, and the token still decodes:
// what these claims say must not be taken as proven.
TEST(JWTClaims, DecodesThePayloadWithoutCheckingTheSignature) {
  auto part = [](std::string_view json) { return base::Base64URLEncode(json); };
  struct Case {
    std::string jwt;
    std::string error;  // "" when it decodes
  };
  // The position in the padding case follows from the lengths: {"a":1} is 7 bytes, which encode to
  // 10 characters without padding, so the first "=" stands at offset 10. Good JSON that is not an
  // object, such as [1], is refused like broken JSON.
  const std::vector<Case> cases = {
      {"h." + part(R"({"role":"admin"})") + ".sig", ""},
      {"h." + part(R"({"role":"admin"})"), "invalid JWT: expected 3 parts, got 2"},
      {"a.b.c.d", "invalid JWT: expected 3 parts, got 4"},
      {"h." + part(R"({"a":1})") + "==.s", "invalid JWT payload encoding: illegal base64 data at input byte 10"},
      {"h.*.s", "invalid JWT payload encoding: "},
      {"h." + part("not json") + ".s", "invalid JWT payload JSON: "},
      {"h." + part("[1]") + ".s", "invalid JWT payload JSON: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.jwt);
    auto claims = DecodeJWTClaims(tc.jwt);
    if (tc.error.empty()) {
      ASSERT_TRUE(claims);
      EXPECT_EQ(ClaimText(*claims, "role"), "admin");
    } else {
      ASSERT_FALSE(claims);
      // Only the beginning is compared, so a case may leave out the detail that follows the colon.
      EXPECT_TRUE(claims.error().Message().starts_with(tc.error)) << claims.error().Message();
    }
  }
  // The claim readers do not convert between types: a number read as text gives "", and the text
  // "9" read as an integer gives 0. A fraction is cut, not rounded, so 12.9 gives 12.
  auto typed = DecodeJWTClaims("h." + part(R"({"name":7,"member_count":"9","plan":"team","n":12.9})") + ".s");
  ASSERT_TRUE(typed);
  EXPECT_EQ(ClaimText(*typed, "name"), "");
  EXPECT_EQ(ClaimText(*typed, "plan"), "team");
  EXPECT_EQ(ClaimInteger(*typed, "member_count"), 0);
  EXPECT_EQ(ClaimInteger(*typed, "n"), 12);
}

}  // namespace
}  // namespace corvd::team
