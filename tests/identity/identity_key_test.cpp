// The gate identity key: its file, key id, key set and ES256 signatures; the approval token and
// its canonical tool-call hash.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "db/test_store.hpp"
#include "http/response_writer.hpp"
#include "identity/approval_token.hpp"
#include "identity/cgp_keys.hpp"

using namespace corvd;
using identity::canonicalArguments;

namespace {

class IdentityKey : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = corvd::testing::MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path() const { return (dir_ / "data" / "sub" / "cgp.pem").string(); }

  // Verifies an ES256 compact JWS with the store's public key.
  static bool Verify(const identity::CGPKeyStore& keys, const std::string& jws) {
    auto dot = jws.rfind('.');
    std::string input = jws.substr(0, dot);
    auto raw = base::Base64URLDecode(jws.substr(dot + 1));
    if (!raw || raw->size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::string spki = keys.PublicKeyDER();
    const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(mctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
              EVP_DigestVerify(mctx, der, static_cast<size_t>(derLen),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_free(pub);
    OPENSSL_free(der);
    return ok;
  }

  std::filesystem::path dir_;
};

TEST_F(IdentityKey, FirstStartCreatesThePrivateFileAndLaterStartsLoadIt) {
  auto first = identity::NewCGPKeyStore(Path());
  ASSERT_TRUE(first) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  auto text = base::ReadFile(Path());
  EXPECT_TRUE(text->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << *text;
  auto second = identity::NewCGPKeyStore(Path());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Fingerprint(), (*first)->Fingerprint());
  EXPECT_EQ(*base::ReadFile(Path()), *text);  // never rewritten
}

TEST_F(IdentityKey, KeyIdIsTheSpkiDigestPrefix) {
  auto keys = identity::NewCGPKeyStore(Path());
  ASSERT_TRUE(keys);
  std::string kid = (*keys)->Kid();
  EXPECT_EQ(kid.size(), 16u);
  EXPECT_EQ(kid, base::Sha256Hex((*keys)->PublicKeyDER()).substr(0, 16));
  EXPECT_EQ(kid, base::ToLower(kid));
}

TEST_F(IdentityKey, UnusableFilesAreRefusedAndLeftAlone) {
  std::filesystem::create_directories(dir_ / "data" / "sub");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no block here", "cgp_keys: no PEM block found in " + Path()},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "cgp_keys: parse EC private key: "},
  };
  for (const auto& [content, message] : cases) {
    { std::ofstream(Path()) << content; }
    auto keys = identity::NewCGPKeyStore(Path());
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().Message().starts_with(message)) << keys.error().Message();
    EXPECT_EQ(*base::ReadFile(Path()), content);
  }
}

TEST_F(IdentityKey, KeySetHoldsOneKeyInMemberOrder) {
  auto keys = identity::NewCGPKeyStore(Path());
  ASSERT_TRUE(keys);
  http::ResponseRecorder w;
  http::Request r;
  (*keys)->JWKSHandler(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  ASSERT_TRUE(w.body.ends_with("}\n"));
  auto jwk = (*keys)->PublicJWK();
  EXPECT_EQ(w.body, R"({"keys":[{"kty":"EC","crv":"P-256","x":")" + jwk.X + R"(","y":")" + jwk.Y + R"(","kid":")" +
                        jwk.Kid + R"(","use":"sig","alg":"ES256"}]})" + "\n");
  EXPECT_EQ(jwk.X.size(), 43u);
  EXPECT_EQ(jwk.Y.size(), 43u);
  EXPECT_EQ(identity::cgpLeftPad(std::string(31, '\x01')).size(), 32u);
  EXPECT_EQ(identity::cgpLeftPad(std::string(31, '\x01'))[0], '\0');
}

TEST_F(IdentityKey, ApprovalTokenIsAVerifiableES256TokenForAYear) {
  auto keys = identity::NewCGPKeyStore(Path());
  ASSERT_TRUE(keys);
  auto token = identity::BuildGateApprovalToken(keys->get(), "echo", R"({"b":2,"a":1})", "ui_modal");
  ASSERT_TRUE(token) << token.error().Message();
  auto parts = base::Split(*token, ".");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(*base::Base64URLDecode(parts[0]), R"({"alg":"ES256","typ":"JWT"})");
  auto claims = base::json::Parse(*base::Base64URLDecode(parts[1]));
  ASSERT_TRUE(claims);
  std::vector<std::string> keysInOrder;
  for (const auto& kv : claims->as_object()) keysInOrder.emplace_back(kv.key());
  EXPECT_EQ(keysInOrder,
            (std::vector<std::string>{"exp", "iat", "jti", "tool_call_hash", "approval_method", "approved_tool"}));
  EXPECT_EQ(claims->at("exp").as_int64() - claims->at("iat").as_int64(), 31536000);
  EXPECT_EQ(claims->at("jti").as_string().size(), 36u);
  EXPECT_TRUE(Verify(**keys, *token));
  auto none = identity::BuildGateApprovalToken(nullptr, "echo", "{}", "ui_modal");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(CanonicalToolCallHash, ArgumentsInCanonicalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"{}", "[]"},
      {"null", "[]"},
      {"[1,2]", "[1,2]"},
      {"{not json", "{not json"},
      {R"({"a":1} trailing)", R"({"a":1} trailing)"},
      {R"({"b":2,"a":{"y":1,"x":"<"}})", R"([{"K":"a","V":{"x":"\u003c","y":1}},{"K":"b","V":2}])"},
      {R"({"n":1e21,"m":1e20})", R"([{"K":"m","V":100000000000000000000},{"K":"n","V":1e+21}])"},
      {R"({"s":1.5e-7})", R"([{"K":"s","V":1.5e-7}])"},
      {R"({"a":1,"a":2})", R"([{"K":"a","V":2}])"},
      {R"({"big":1e400})", R"({"big":1e400})"},
      {R"({"c":"\b\f\u0001\u2028"})", R"([{"K":"c","V":"\b\f\u0001\u2028"}])"},
      {R"({"l":"\ud800x"})", "[{\"K\":\"l\",\"V\":\"\xEF\xBF\xBDx\"}]"},
      {R"({"p":"\ud83d\ude00"})", "[{\"K\":\"p\",\"V\":\"\xF0\x9F\x98\x80\"}]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalArguments(in), want) << in;
  EXPECT_EQ(identity::canonicalToolCallHash("t", ""), "sha256:" + base::Sha256Hex("t|"));
}

}  // namespace
