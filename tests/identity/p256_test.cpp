// The shared P-256 key: recovery of the public keys that can have made a signature, checked
// against points built here with OpenSSL's own arithmetic.
#include "identity/p256.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "base/encoding.hpp"

namespace corvd::identity {
namespace {

struct Curve {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* n = BN_dup(EC_GROUP_get0_order(g));
  BIGNUM* p = BN_new();
  Curve() { EC_GROUP_get_curve(g, p, nullptr, nullptr, ctx); }
  ~Curve() {
    BN_free(p);
    BN_free(n);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
  }
};

std::string Bytes32(const BIGNUM* b) {
  std::string out(32, '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

std::array<unsigned char, 32> Digest(std::string_view msg) {
  auto d = base::Sha256(msg);
  std::array<unsigned char, 32> e{};
  std::copy(d.begin(), d.end(), e.begin());
  return e;
}

bool Contains(const std::vector<P256Key>& keys, const P256Key& want) {
  for (const auto& k : keys)
    if (k.SamePublicKey(want)) return true;
  return false;
}

// r||s of a DER signature.
std::string RS(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out = Bytes32(r) + Bytes32(s);
  ECDSA_SIG_free(sig);
  return out;
}

TEST(P256Recovery, RealSignatureAndItsHighSTwin) {
  Curve c;
  auto key = P256Key::Generate();
  ASSERT_TRUE(key);
  const std::string msg = "header.payload";
  auto der = key->SignDER(msg);
  ASSERT_TRUE(der);
  std::string rs = RS(*der);
  auto keys = RecoverP256PublicKeys(Digest(msg), rs);
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_GE(keys->size(), 1u);
  EXPECT_LE(keys->size(), 4u);
  EXPECT_TRUE(Contains(*keys, *key));
  EXPECT_TRUE(key->VerifyRS(msg, rs));

  // (r, n−s) verifies as well and recovers the same key, through the other point with x = r.
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 32, 32, nullptr);
  BN_sub(s, c.n, s);
  std::string twin = rs.substr(0, 32) + Bytes32(s);
  BN_free(s);
  EXPECT_TRUE(key->VerifyRS(msg, twin));
  auto twinKeys = RecoverP256PublicKeys(Digest(msg), twin);
  ASSERT_TRUE(twinKeys);
  EXPECT_TRUE(Contains(*twinKeys, *key));
  // Another message recovers other keys, never this one.
  auto other = RecoverP256PublicKeys(Digest("other"), rs);
  ASSERT_TRUE(other);
  EXPECT_FALSE(Contains(*other, *key));
}

// A point R whose x lies between n and p is named by r = x − n: only the r + n branch finds it.
TEST(P256Recovery, RPlusNBranch) {
  Curve c;
  BIGNUM* x = BN_dup(c.n);
  EC_POINT* R = EC_POINT_new(c.g);
  while (!EC_POINT_set_compressed_coordinates(c.g, R, x, 0, c.ctx)) BN_add_word(x, 1);
  ASSERT_LT(BN_cmp(x, c.p), 0);
  BIGNUM* r = BN_new();
  BN_sub(r, x, c.n);
  BIGNUM* s = BN_new();
  BN_set_word(s, 12345);
  const std::string msg = "r+n";
  auto e = Digest(msg);
  BIGNUM* ebn = BN_bin2bn(e.data(), 32, nullptr);
  BN_nnmod(ebn, ebn, c.n, c.ctx);
  // Q = r⁻¹·(s·R − e·G), the key for which (r, s) signs e with nonce point R.
  BIGNUM* rInv = BN_mod_inverse(nullptr, r, c.n, c.ctx);
  BIGNUM* u1 = BN_new();
  BIGNUM* u2 = BN_new();
  BN_mod_mul(u1, ebn, rInv, c.n, c.ctx);
  BN_mod_sub(u1, c.n, u1, c.n, c.ctx);
  BN_mod_mul(u2, s, rInv, c.n, c.ctx);
  EC_POINT* Q = EC_POINT_new(c.g);
  ASSERT_TRUE(EC_POINT_mul(c.g, Q, u1, R, u2, c.ctx));
  BIGNUM* qx = BN_new();
  BIGNUM* qy = BN_new();
  EC_POINT_get_affine_coordinates(c.g, Q, qx, qy, c.ctx);
  auto want = P256Key::FromPoint(Bytes32(qx), Bytes32(qy));
  ASSERT_TRUE(want);
  std::string rs = Bytes32(r) + Bytes32(s);
  EXPECT_TRUE(want->VerifyRS(msg, rs));
  auto keys = RecoverP256PublicKeys(e, rs);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(Contains(*keys, *want));
  for (BIGNUM* b : {x, r, s, ebn, rInv, u1, u2, qx, qy}) BN_free(b);
  EC_POINT_free(R);
  EC_POINT_free(Q);
}

TEST(P256Recovery, RefusedSignatures) {
  Curve c;
  const std::string zero(32, '\0');
  std::string one(32, '\0');
  one[31] = 1;
  const std::string n = Bytes32(c.n);
  struct Case {
    std::string name, rs;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"63 bytes", std::string(63, '\x01')},
      {"65 bytes", std::string(65, '\x01')},
      {"r = 0", zero + one},
      {"s = 0", one + zero},
      {"r = n", n + one},
      {"s = n", one + n},
      {"r above n", std::string(32, '\xff') + one},
  };
  for (const auto& tc : cases) EXPECT_FALSE(RecoverP256PublicKeys(Digest("m"), tc.rs)) << tc.name;
}

TEST(P256Key, JWTAndDERSignaturesVerifyOnlyWithTheirKey) {
  auto a = P256Key::Generate();
  auto b = P256Key::Generate();
  ASSERT_TRUE(a && b);
  auto token = a->SignJWT(boost::json::object{{"sub", "x"}});
  ASSERT_TRUE(token);
  auto jws = SplitJWS(*token);
  ASSERT_TRUE(jws);
  EXPECT_EQ(base::Base64URLDecode(token->substr(0, token->find('.'))).value(), kES256Header);
  EXPECT_EQ(jws->signature.size(), 64u);
  EXPECT_TRUE(a->VerifyRS(jws->signingInput, jws->signature));
  EXPECT_FALSE(b->VerifyRS(jws->signingInput, jws->signature));
  auto der = a->SignDER("m");
  ASSERT_TRUE(der);
  EXPECT_TRUE(a->VerifyDER("m", *der));
  EXPECT_FALSE(a->VerifyDER("n", *der));
  EXPECT_FALSE(SplitJWS("a.b"));
}

// About one key in 128 has a coordinate with a leading zero byte: its JWK member is still the
// full 32 bytes (43 base64url characters).
TEST(P256Key, CoordinatesWithLeadingZerosArePadded) {
  bool found = false;
  for (int i = 0; i < 5000 && !found; ++i) {
    auto key = P256Key::Generate();
    ASSERT_TRUE(key);
    auto jwk = key->PublicJWK("k");
    ASSERT_EQ(jwk.X.size(), 43u);
    ASSERT_EQ(jwk.Y.size(), 43u);
    auto x = base::Base64URLDecode(jwk.X), y = base::Base64URLDecode(jwk.Y);
    found = (*x)[0] == '\0' || (*y)[0] == '\0';
    if (found) {
      EXPECT_TRUE(P256Key::FromPoint(*x, *y)->SamePublicKey(*key));
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace corvd::identity
