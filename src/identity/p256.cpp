/*
 * Wraps OpenSSL's ECDSA on P-256 so that callers deal in byte strings, Results and P256Key values.
 * A stored key passes through DecodeFirstPEM and FromSec1 on loading, and through Sec1DER and
 * EncodePEM on writing. Signatures are made and checked as DER: SignJWT converts SignDER's output
 * to r||s, and VerifyRS converts r||s back before calling VerifyDER. SplitJWS yields the two
 * inputs VerifyRS needs, while RecoverP256PublicKeys works backwards from a signature to candidate
 * keys, each built by FromPoint. Copies of a P256Key share one OpenSSL handle.
 */
#include "identity/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/openssl_errors.hpp"

namespace corvd::identity {

namespace {

// Used for writing; loading takes the first PEM block whatever its label and lets FromSec1 judge
// the bytes.
constexpr std::string_view kSec1Label = "EC PRIVATE KEY";

// These deleters let the many early exits of RecoverP256PublicKeys release their OpenSSL objects.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};

// Takes over the caller's reference, so the caller must not free k afterwards; the handle is freed
// when the last P256Key sharing it goes.
std::shared_ptr<evp_pkey_st> Own(EVP_PKEY* k) {
  return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free);
}

std::string OpenSSLError(std::string_view what) {
  const std::string cause = base::TakeOpenSslError();
  return cause.empty() ? std::string(what) : std::string(what) + ": " + cause;
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Gives an empty string when the key has no such parameter. OpenSSL allocates the number because
// bn starts as null, so it is freed here. The fixed width matters: a coordinate whose top byte is
// zero has 31 significant bytes and still comes out as 32.
std::string BigNumParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
  std::string out(32, '\0');
  // A coordinate is below the field prime, so it always fits in 32 bytes.
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(bn);
  return out;
}

// Compares the group name, since the same curve goes by an X9.62 name and a NIST name. A key
// without a readable group name counts as not P-256.
bool IsP256(EVP_PKEY* key) {
  char name[64] = {0};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len)) return false;
  return std::string_view(name, len) == "prime256v1" || std::string_view(name, len) == "P-256";
}

base::Result<boost::json::object> DecodeObject(std::string_view part) {
  auto bytes = base::Base64URLDecode(part);
  if (!bytes) return std::unexpected(bytes.error());
  // The limits of 1 MiB and 64 levels bound the work a token can cause before its signature has
  // been checked.
  auto v = base::json::Parse(*bytes, {.maxBytes = 1 << 20, .maxDepth = 64});
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return base::Fail("not a JSON object");
  return std::move(v->as_object());
}

// r||s as the DER SEQUENCE OpenSSL verifies; empty for a bad length.
std::string RSToDER(std::string_view rs) {
  // VerifyDER answers false for the empty result, so a wrong length ends as a failed verification,
  // not an error.
  if (rs.size() != 64) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers to sig, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(U(rs), 32, nullptr), BN_bin2bn(U(rs) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which must go back through OPENSSL_free. The
  // length varies, because a DER INTEGER drops leading zero bytes and gains one when its top bit
  // is set.
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Boost's object keeps insertion order, so the order of these assignments is the order in the
// published JSON.
boost::json::object ToJson(const JWK& k) {
  boost::json::object o;
  o["kty"] = k.Kty;
  o["crv"] = k.Crv;
  o["x"] = k.X;
  o["y"] = k.Y;
  o["kid"] = k.Kid;
  o["use"] = k.Use;
  o["alg"] = k.Alg;
  return o;
}

std::string leftPad(std::string_view b, std::size_t n) {
  if (b.size() >= n) return std::string(b);
  return std::string(n - b.size(), '\0') + std::string(b);
}

// Tries each BEGIN marker in turn. A malformed candidate is skipped and the search resumes just
// behind its marker, so a good block further down is still found, and the loop ends because from
// grows each round.
std::optional<PemBlock> DecodeFirstPEM(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t from = 0;;) {
    auto begin = text.find(kBegin, from);
    if (begin == std::string_view::npos) return std::nullopt;
    auto labelStart = begin + kBegin.size();
    auto labelEnd = text.find("-----", labelStart);
    auto lineEnd = text.find('\n', labelStart);
    from = labelStart;
    // The label must close with dashes on the line it began on; otherwise the dashes found belong
    // to some later line.
    if (labelEnd == std::string_view::npos || (lineEnd != std::string_view::npos && lineEnd < labelEnd)) continue;
    std::string label(text.substr(labelStart, labelEnd - labelStart));
    std::string endMarker = "-----END " + label + "-----";
    auto bodyStart = text.find('\n', labelEnd);
    if (bodyStart == std::string_view::npos) continue;
    auto end = text.find(endMarker, bodyStart);
    if (end == std::string_view::npos) continue;
    std::string body;
    bool headers = false;
    // The slice starts at the line feed after the BEGIN line; this filter drops it along with the
    // other line breaks and blanks.
    for (char c : text.substr(bodyStart, end - bodyStart)) {
      if (c == ':') headers = true;  // encapsulated headers are not supported
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    }
    if (headers) continue;
    auto bytes = base::Base64Decode(body);
    if (!bytes) continue;
    return PemBlock{std::move(label), std::move(*bytes)};
  }
}

std::string EncodePEM(std::string_view label, std::string_view der) {
  std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // For example, 121 bytes of DER become 164 base64 characters, written as lines of 64, 64 and 36;
  // substr shortens the last one by itself.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

base::Result<P256Key> P256Key::Generate() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return base::Fail(OpenSSLError("EVP_EC_gen"));
  return P256Key(Own(k), true);
}

base::Result<P256Key> P256Key::FromSec1(std::string_view der) {
  EVP_PKEY* key = nullptr;
  // The "type-specific" structure selects the bare SEC 1 form, the same one Sec1DER writes, so a
  // written file can be loaded again.
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return base::Fail(OpenSSLError("no decoder"));
  const auto* data = U(der);
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &data, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (!ok || !key) {
    EVP_PKEY_free(key);
    return base::Fail(OpenSSLError("not a SEC1 EC private key"));
  }
  // Decoding may leave entries in the error queue even when it succeeds; they would otherwise turn
  // up in the text of a later, unrelated failure.
  ERR_clear_error();
  return P256Key(Own(key), true);
}

base::Result<P256Key> P256Key::FromPoint(std::string_view x, std::string_view y) {
  // Checked first because leftPad passes longer values through unchanged, which would spoil the
  // fixed layout of the point.
  if (x.size() > 32 || y.size() > 32) return base::Fail("point is not on P-256");
  // The byte 4 marks an uncompressed point: 1 + 32 + 32 = 65 bytes with x and y.
  std::string point(1, '\x04');
  point += leftPad(x, 32) + leftPad(y, 32);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  // The builder keeps a pointer to these bytes, not a copy, so point must stay alive and unchanged
  // until OSSL_PARAM_BLD_to_param has run.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = params && pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // fromdata does not check that the point lies on the curve.
  if (ok) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    ok = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
  }
  // Reached on success and failure alike; the free functions accept null, so a step that gave
  // nothing needs no test of its own.
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // A rejected point is an expected outcome with a fixed message, so OpenSSL's details are
  // dropped.
  ERR_clear_error();
  if (!ok) {
    EVP_PKEY_free(pkey);
    return base::Fail("point is not on P-256");
  }
  return P256Key(Own(pkey), false);
}

base::Result<std::string> P256Key::Sec1DER() const {
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(key_.get(), OSSL_KEYMGMT_SELECT_ALL, "DER", "type-specific", nullptr);
  if (!ectx) return base::Fail(OpenSSLError("no encoder"));
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ectx, &data, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok) return base::Fail(OpenSSLError("encode"));
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

base::Result<std::string> P256Key::SpkiDER() const {
  unsigned char* data = nullptr;
  int len = i2d_PUBKEY(key_.get(), &data);
  if (len <= 0) return base::Fail(OpenSSLError("encode public key"));
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(data);
  return out;
}

// If the SPKI encoding fails, the coordinates are hashed instead, so the caller still gets an id,
// though a different one from the usual.
std::string P256Key::Kid() const {
  auto spki = SpkiDER();
  std::string input = spki ? *spki : X() + Y();
  auto digest = base::Sha256(input);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

std::string P256Key::X() const {
  return BigNumParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X);
}

std::string P256Key::Y() const {
  return BigNumParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
}

// The id is copied as given and not compared with Kid().
JWK P256Key::PublicJWK(std::string_view kid) const {
  return JWK{.Kty = "EC",
             .Crv = "P-256",
             .X = base::Base64URLEncode(X()),
             .Y = base::Base64URLEncode(Y()),
             .Kid = std::string(kid),
             .Use = "sig",
             .Alg = "ES256"};
}

// Takes the message itself, not its digest, as hashing happens inside EVP_DigestSign.
base::Result<std::string> P256Key::SignDER(std::string_view message) const {
  if (!private_) return base::Fail("no private key");
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  if (!mctx) return base::Fail("out of memory");
  std::string der;
  size_t len = 0;
  // The call with a null buffer reports the largest possible length, 72 bytes for P-256. The
  // second call stores the real length, perhaps 70, and the last resize trims the string to it.
  bool ok = EVP_DigestSignInit(mctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
            EVP_DigestSign(mctx, nullptr, &len, U(message), message.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(der.data()), &len, U(message), message.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(mctx);
  if (!ok) return base::Fail(OpenSSLError("ecdsa sign"));
  return der;
}

base::Result<std::string> P256Key::SignJWT(const boost::json::object& claims) const {
  // FromSec1 does not look at the curve, so a loaded key may be on another one, whose r and s need
  // not fit the 32-byte halves below.
  if (!IsP256(key_.get())) return base::Fail("ES256 needs a P-256 key");
  std::string signingInput =
      base::Base64URLEncode(kES256Header) + "." + base::Base64URLEncode(base::json::Marshal(claims));
  auto der = SignDER(signingInput);
  if (!der) return std::unexpected(der.error());
  // JOSE wants r||s, 32 bytes each, not the DER sequence OpenSSL produces.
  const auto* p = U(*der);
  // d2i moves the pointer it is given, which is why p is a separate variable.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  if (!sig) return base::Fail(OpenSSLError("decode signature"));
  std::string raw(64, '\0');
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig, so they must be written out before sig is freed.
  ECDSA_SIG_get0(sig, &r, &s);
  // Padding keeps s at offset 32: an r of 31 significant bytes gets a leading zero instead of
  // shifting everything after it.
  BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return signingInput + "." + base::Base64URLEncode(raw);
}

bool P256Key::VerifyDER(std::string_view message, std::string_view der) const {
  if (der.empty()) return false;
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  bool ok = mctx && EVP_DigestVerifyInit(mctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
            EVP_DigestVerify(mctx, U(der), der.size(), U(message), message.size()) == 1;
  EVP_MD_CTX_free(mctx);
  // A signature that does not match is an ordinary answer here, so its queue entries are
  // discarded.
  ERR_clear_error();
  return ok;
}

bool P256Key::VerifyRS(std::string_view message, std::string_view rs) const {
  return VerifyDER(message, RSToDER(rs));
}

bool P256Key::SamePublicKey(const P256Key& other) const {
  // EVP_PKEY_eq can also return 0 or a negative value, so the test is for exactly 1. Private parts
  // play no role.
  return EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

// Encodes before touching the disk, so a key that cannot be encoded leaves no folder or file
// behind. It does not look for an existing file at path; LoadOrCreateKeyFile does that.
base::Status WriteKeyFile(const P256Key& key, const std::string& path, std::string_view prefix) {
  const std::string p(prefix);
  auto der = key.Sec1DER();
  if (!der) return base::WrapFail(p + ": marshal EC private key", der.error());
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made)
    return base::WrapFail(p + ": create dir for PEM", made.error());
  if (auto written = base::WriteFileAtomic(path, EncodePEM(kSec1Label, *der), 0600); !written)
    return base::WrapFail(p + ": write PEM", written.error());
  return base::Ok();
}

base::Result<P256Key> LoadOrCreateKeyFile(const std::string& path, std::string_view prefix) {
  const std::string p(prefix);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    auto key = P256Key::Generate();
    if (!key) return base::WrapFail(p + ": generate EC key", key.error());
    // The new key is handed out after it has been stored, so nobody signs with a key that would be
    // gone at the next start.
    if (auto w = WriteKeyFile(*key, path, prefix); !w) return std::unexpected(w.error());
    return key;
  }
  auto text = base::ReadFile(path);
  if (!text) return base::WrapFail(p + ": read PEM", text.error());
  auto block = DecodeFirstPEM(*text);
  if (!block) return base::Fail(p + ": no PEM block found in " + path);
  auto key = P256Key::FromSec1(block->bytes);
  if (!key) return base::WrapFail(p + ": parse EC private key", key.error());
  return key;
}

// Splits and decodes without verifying: header and claims prove nothing until VerifyRS accepts
// signingInput and signature. For "a.b.c" the dots are at 1 and 3, giving the parts "a", "b" and
// "c" and the signing input "a.b".
base::Result<CompactJWS> SplitJWS(std::string_view token) {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return base::Fail("token contains an invalid number of segments");
  CompactJWS out;
  auto header = DecodeObject(token.substr(0, d1));
  if (!header) return base::WrapFail("could not decode header", header.error());
  auto claims = DecodeObject(token.substr(d1 + 1, d2 - d1 - 1));
  if (!claims) return base::WrapFail("could not decode claims", claims.error());
  auto sig = base::Base64URLDecode(token.substr(d2 + 1));
  if (!sig) return base::WrapFail("could not decode signature", sig.error());
  out.header = std::move(*header);
  out.claims = std::move(*claims);
  // Kept as received, because the signature covers these exact characters and re-encoding the JSON
  // could change them.
  out.signingInput = std::string(token.substr(0, d2));
  out.signature = std::move(*sig);
  return out;
}

base::Result<std::vector<P256Key>> RecoverP256PublicKeys(const std::array<unsigned char, 32>& e, std::string_view rs) {
  if (rs.size() != 64) return base::Failf("signature must be 64 bytes, got {}", rs.size());
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!group || !ctx) return base::Fail(OpenSSLError("ec group"));
  BnPtr p(BN_new()), n(BN_new());
  // p is the field prime that bounds coordinates; n is the group order that bounds r, s and the
  // scalars.
  EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx.get());
  BN_copy(n.get(), EC_GROUP_get0_order(group.get()));
  BnPtr r(BN_bin2bn(U(rs), 32, nullptr)), s(BN_bin2bn(U(rs) + 32, 32, nullptr));
  // A zero r would have no inverse modulo n.
  if (BN_is_zero(r.get()) || BN_cmp(r.get(), n.get()) >= 0 || BN_is_zero(s.get()) || BN_cmp(s.get(), n.get()) >= 0)
    return base::Fail("signature values out of range");

  // u1 = −e·r⁻¹ mod n and u2 = s·r⁻¹ mod n, so that Q = u1·G + u2·R = r⁻¹·(s·R − e·G).
  BnPtr ebn(BN_bin2bn(e.data(), 32, nullptr)), rInv(BN_new()), u1(BN_new()), u2(BN_new());
  // A 256-bit digest can exceed n, so it is reduced first.
  BN_nnmod(ebn.get(), ebn.get(), n.get(), ctx.get());
  if (!BN_mod_inverse(rInv.get(), r.get(), n.get(), ctx.get())) return base::Fail(OpenSSLError("inverse of r"));
  BN_mod_mul(u1.get(), ebn.get(), rInv.get(), n.get(), ctx.get());
  // Negates u1 modulo n. With n = 7, a u1 of 3 becomes 4, and 0 stays 0.
  BN_mod_sub(u1.get(), n.get(), u1.get(), n.get(), ctx.get());
  BN_mod_mul(u2.get(), s.get(), rInv.get(), n.get(), ctx.get());

  std::vector<P256Key> out;
  BnPtr x(BN_dup(r.get()));
  // The signature holds R's x modulo n, so x may have been r or r + n. More cannot occur, since p
  // is below 2n.
  for (int j = 0; j < 2; ++j) {
    if (j == 1) BN_add(x.get(), r.get(), n.get());
    if (BN_cmp(x.get(), p.get()) >= 0) break;
    // Both parities of y are tried, giving R and its negative, so at most four keys come back.
    for (int odd = 0; odd < 2; ++odd) {
      PointPtr R(EC_POINT_new(group.get()));
      if (!EC_POINT_set_compressed_coordinates(group.get(), R.get(), x.get(), odd, ctx.get())) {
        ERR_clear_error();
        continue;  // no point with this x
      }
      PointPtr Q(EC_POINT_new(group.get()));
      // Computes u1·G + u2·R in one call; the point at infinity is no public key.
      if (!EC_POINT_mul(group.get(), Q.get(), u1.get(), R.get(), u2.get(), ctx.get()) ||
          EC_POINT_is_at_infinity(group.get(), Q.get()))
        continue;
      BnPtr qx(BN_new()), qy(BN_new());
      if (!EC_POINT_get_affine_coordinates(group.get(), Q.get(), qx.get(), qy.get(), ctx.get())) continue;
      std::string xb(32, '\0'), yb(32, '\0');
      BN_bn2binpad(qx.get(), reinterpret_cast<unsigned char*>(xb.data()), 32);
      BN_bn2binpad(qy.get(), reinterpret_cast<unsigned char*>(yb.data()), 32);
      if (auto key = P256Key::FromPoint(xb, yb)) out.push_back(std::move(*key));
    }
  }
  ERR_clear_error();
  // The list may be empty, and with several keys the signature alone cannot tell which one signed.
  return out;
}

}  // namespace corvd::identity
