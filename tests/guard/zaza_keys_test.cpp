// The guard's signing key and the tokens it signs and accepts.
#include "guard/zaza_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "guard/zaza_claims.hpp"
#include "http/response_writer.hpp"
#include "support/temp_dir.hpp"

namespace corvd::guard {
namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// r||s of a DER ECDSA signature: SEQUENCE { INTEGER r, INTEGER s }, short lengths only.
std::string DERToRS(std::string_view der) {
  std::string out;
  std::size_t i = 2;
  for (int k = 0; k < 2; ++k) {
    std::size_t len = static_cast<unsigned char>(der[i + 1]);
    std::string_view v = der.substr(i + 2, len);
    while (v.size() > 32) v.remove_prefix(1);
    out += std::string(32 - v.size(), '\0') + std::string(v);
    i += 2 + len;
  }
  return out;
}

// A token with any header, signed for real by key over its own signing input.
std::string Token(const identity::P256Key& key, std::string_view header, const boost::json::object& claims) {
  std::string input = base::Base64URLEncode(header) + "." + base::Base64URLEncode(base::json::Marshal(claims));
  auto der = key.SignDER(input);
  EXPECT_TRUE(der);
  return input + "." + base::Base64URLEncode(DERToRS(*der));
}

TEST(ZAZAKeyStore, CreatedOnceThenLoadedWithTheSameKid) {
  testing::TempDir dir("zkeys");
  std::string path = dir / "sub/guard-signing.pem";
  auto first = ZAZAKeyStore::New(path);
  ASSERT_TRUE(first) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(text->find("-----BEGIN", 1), std::string::npos);
  auto again = ZAZAKeyStore::New(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Kid(), (*first)->Kid());
  auto der = (*first)->PrivKey().SpkiDER();
  ASSERT_TRUE(der);
  EXPECT_EQ((*first)->Kid(), base::Sha256Hex(*der).substr(0, 16));
  auto jwk = (*first)->PublicJWK();
  EXPECT_EQ(jwk.X.size(), 43u);
  EXPECT_EQ(jwk.Y.size(), 43u);
  EXPECT_EQ(jwk.Kid, (*first)->Kid());
  http::ResponseRecorder w;
  http::Request r;
  (*first)->JWKSHandler(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            base::json::Marshal(boost::json::object{{"keys", boost::json::array{identity::ToJson(jwk)}}}) + "\n");
}

TEST(ZAZAKeyStore, UnusableFileAndRotation) {
  testing::TempDir dir("zkeys");
  std::string bad = dir / "bad.pem";
  ASSERT_TRUE(base::WriteFileAtomic(bad, "no key here\n", 0600));
  auto none = ZAZAKeyStore::New(bad);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "zaza_keys: no PEM block found in " + bad);
  EXPECT_EQ(base::ReadFile(bad).value(), "no key here\n");

  std::string path = dir / "guard-signing.pem";
  auto keys = ZAZAKeyStore::New(path);
  ASSERT_TRUE(keys);
  std::string oldKid = (*keys)->Kid();
  auto old = (*keys)->Sign(boost::json::object{{"exp", Now() + 60}});
  ASSERT_TRUE((*keys)->RotateKey());
  EXPECT_NE((*keys)->Kid(), oldKid);
  EXPECT_EQ((*ZAZAKeyStore::New(path))->Kid(), (*keys)->Kid());
  EXPECT_FALSE((*keys)->VerifyES256(*old));

  // A rotation that cannot write keeps the key it had.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  std::string kid = (*keys)->Kid();
  auto failed = (*keys)->RotateKey();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("zaza_keys: write PEM")) << failed.error().Message();
  EXPECT_EQ((*keys)->Kid(), kid);
}

// A caller that presents ever new large tokens does not grow the memory of verified tokens past
// its byte bound; small tokens are still remembered after it started over.
TEST(ZAZAKeyStore, VerifiedTokenMemoryIsBoundedByBytes) {
  testing::TempDir dir("zkeys");
  auto keys = ZAZAKeyStore::New(dir / "k.pem");
  ASSERT_TRUE(keys);
  const std::string filler(150 << 10, 'x');
  for (int i = 0; i < 200; ++i) {
    auto token = (*keys)->Sign(boost::json::object{{"exp", Now() + 60}, {"jti", std::to_string(i)}, {"pad", filler}});
    ASSERT_TRUE(token);
    ASSERT_TRUE((*keys)->VerifyES256(*token));
    EXPECT_LE((*keys)->RememberedBytes(), std::size_t{16} << 20);
  }
  EXPECT_GT((*keys)->RememberedBytes(), 0u);
  auto small = (*keys)->Sign(boost::json::object{{"exp", Now() + 60}});
  ASSERT_TRUE((*keys)->VerifyES256(*small));
  // Too big to be worth remembering: verified all the same.
  auto huge = (*keys)->Sign(boost::json::object{{"exp", Now() + 60}, {"pad", std::string(400 << 10, 'y')}});
  std::size_t before = (*keys)->RememberedBytes();
  ASSERT_TRUE((*keys)->VerifyES256(*huge));
  EXPECT_EQ((*keys)->RememberedBytes(), before);
}

TEST(ValidateZAZAToken, AcceptsOnlyTimelyES256TokensOfTheGuardsKey) {
  testing::TempDir dir("zkeys");
  auto keys = ZAZAKeyStore::New(dir / "k.pem");
  ASSERT_TRUE(keys);
  auto other = identity::P256Key::Generate();
  ASSERT_TRUE(other);
  const auto own = (*keys)->PrivKey();
  const boost::json::object timely{{"sub", "anonymous"}, {"jti", "j1"}, {"exp", Now() + 60}};
  struct Case {
    std::string name, token;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"signed by the guard", *(*keys)->Sign(timely), true},
      {"another key", *other->SignJWT(timely), false},
      {"the same signed here", Token(own, identity::kES256Header, timely), true},
      {"ES384 header", Token(own, R"({"alg":"ES384","typ":"JWT"})", timely), false},
      {"no exp", *(*keys)->Sign(boost::json::object{{"sub", "x"}}), false},
      {"expired", *(*keys)->Sign(boost::json::object{{"exp", Now() - 1}}), false},
      {"not yet valid", *(*keys)->Sign(boost::json::object{{"exp", Now() + 60}, {"nbf", Now() + 30}}), false},
      {"garbage", "a.b.c", false},
  };
  for (const auto& c : cases) {
    auto v = ValidateZAZAToken(keys->get(), c.token);
    EXPECT_EQ(v.has_value(), c.ok) << c.name << (v ? "" : ": " + v.error().Message());
    if (!v) {
      EXPECT_TRUE(v.error().Message().starts_with("zaza: validate capability token: ")) << c.name;
    }
  }
  EXPECT_FALSE(ValidateZAZAToken(nullptr, *(*keys)->Sign(timely)));
  // The session of a bearer: the token's id; any other scheme is anonymous.
  auto s = SessionFromAuthorization(keys->get(), "Bearer " + *(*keys)->Sign(timely), "srv", "rs");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SessionID, "j1");
  EXPECT_EQ(s->AccountabilityTier, 0);
  EXPECT_FALSE(SessionFromAuthorization(keys->get(), "Basic dXNlcjpwYXNz", "srv", "rs"));
}

TEST(ZAZAClaims, JSONFormRoundTrips) {
  ZAZAClaims c;
  c.Issuer = "localhost:8766";
  c.Subject = "anonymous";
  c.Audience = {"localhost:8766"};
  c.ExpiresAt = 200;
  c.IssuedAt = 100;
  c.ID = "j";
  c.ZAZAVersion = "0.1";
  c.MCPCapabilities = std::map<std::string, std::string>{{"b", "approval"}, {"a", "enabled"}};
  c.Extra["email"] = "x@example.com";
  EXPECT_EQ(base::json::Marshal(ToJSON(c)),
            R"({"iss":"localhost:8766","sub":"anonymous","aud":["localhost:8766"],"exp":200,"iat":100,"jti":"j",)"
            R"("zaza_version":"0.1","mcp_capabilities":{"a":"enabled","b":"approval"},"email":"x@example.com"})");
  auto back = ClaimsFromJSON(ToJSON(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(base::json::Marshal(ToJSON(*back)), base::json::Marshal(ToJSON(c)));
  EXPECT_EQ(ExtraText(*back, "email"), "x@example.com");
  ZAZAClaims bare;
  EXPECT_EQ(base::json::Marshal(ToJSON(bare)), R"({"zaza_version":"","mcp_capabilities":null})");
}

}  // namespace
}  // namespace corvd::guard
