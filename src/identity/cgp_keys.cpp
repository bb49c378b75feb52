#include "identity/cgp_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <mutex>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "http/reply.hpp"

namespace corvd::identity {

namespace {

constexpr std::string_view kSec1Label = "EC PRIVATE KEY";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

base::Result<std::string> EncodeKey(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr);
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

base::Result<std::string> Sec1DER(EVP_PKEY* key) {
  return EncodeKey(key, OSSL_KEYMGMT_SELECT_ALL, "type-specific");
}

base::Result<std::string> SpkiDER(EVP_PKEY* key) {
  unsigned char* data = nullptr;
  int len = i2d_PUBKEY(key, &data);
  if (len <= 0) return base::Fail(OpenSSLError("encode public key"));
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(data);
  return out;
}

base::Result<PkeyPtr> ParseSec1(std::string_view der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return base::Fail(OpenSSLError("no decoder"));
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &data, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (!ok || !key) {
    EVP_PKEY_free(key);
    return base::Fail(OpenSSLError("not a SEC1 EC private key"));
  }
  return PkeyPtr(key);
}

std::string BigNumParam(EVP_PKEY* key, const char* name, bool pad) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
  int n = BN_num_bytes(bn);
  std::string out(static_cast<size_t>(n), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return pad ? cgpLeftPad(out) : out;
}

std::string DeriveKid(EVP_PKEY* key) {
  auto spki = SpkiDER(key);
  std::string input =
      spki ? *spki
           : BigNumParam(key, OSSL_PKEY_PARAM_EC_PUB_X, false) + BigNumParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, false);
  auto digest = base::Sha256(input);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

bool IsP256(EVP_PKEY* key) {
  char name[64] = {0};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len)) return false;
  return std::string_view(name, len) == "prime256v1" || std::string_view(name, len) == "P-256";
}

}  // namespace

struct CGPKeyStore::Key {
  PkeyPtr pkey;
};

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

std::string cgpLeftPad(std::string_view b) {
  if (b.size() >= 32) return std::string(b);
  return std::string(32 - b.size(), '\0') + std::string(b);
}

std::optional<PemBlock> DecodeFirstPEM(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t from = 0;;) {
    auto begin = text.find(kBegin, from);
    if (begin == std::string_view::npos) return std::nullopt;
    auto labelStart = begin + kBegin.size();
    auto labelEnd = text.find("-----", labelStart);
    auto lineEnd = text.find('\n', labelStart);
    from = labelStart;
    if (labelEnd == std::string_view::npos || (lineEnd != std::string_view::npos && lineEnd < labelEnd)) continue;
    std::string label(text.substr(labelStart, labelEnd - labelStart));
    std::string endMarker = "-----END " + label + "-----";
    auto bodyStart = text.find('\n', labelEnd);
    if (bodyStart == std::string_view::npos) continue;
    auto end = text.find(endMarker, bodyStart);
    if (end == std::string_view::npos) continue;
    std::string body;
    bool headers = false;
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
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

CGPKeyStore::CGPKeyStore(std::unique_ptr<Key> key, std::string kid, std::string pemPath)
    : privKey_(std::move(key)), kid_(std::move(kid)), pemPath_(std::move(pemPath)) {}

CGPKeyStore::~CGPKeyStore() = default;

std::string CGPKeyStore::Kid() const {
  std::shared_lock lk(mu_);
  return kid_;
}

std::string CGPKeyStore::PublicKeyDER() const {
  std::shared_lock lk(mu_);
  auto der = SpkiDER(privKey_->pkey.get());
  return der ? *der : std::string();
}

std::string CGPKeyStore::PrivateKeyDER() const {
  std::shared_lock lk(mu_);
  auto der = Sec1DER(privKey_->pkey.get());
  return der ? *der : std::string();
}

JWK CGPKeyStore::PublicJWK() const {
  std::shared_lock lk(mu_);
  EVP_PKEY* key = privKey_->pkey.get();
  return JWK{.Kty = "EC",
             .Crv = "P-256",
             .X = base::Base64URLEncode(BigNumParam(key, OSSL_PKEY_PARAM_EC_PUB_X, true)),
             .Y = base::Base64URLEncode(BigNumParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, true)),
             .Kid = kid_,
             .Use = "sig",
             .Alg = "ES256"};
}

base::Result<std::string> CGPKeyStore::Sign(const boost::json::object& claims) const {
  std::shared_lock lk(mu_);
  EVP_PKEY* key = privKey_->pkey.get();
  if (!IsP256(key)) return base::Fail("cgp_keys: sign: ES256 needs a P-256 key");
  std::string signingInput = base::Base64URLEncode(R"({"alg":"ES256","typ":"JWT"})") + "." +
                             base::Base64URLEncode(base::json::Marshal(claims));
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  if (!mctx) return base::Fail("cgp_keys: sign: out of memory");
  std::string der;
  size_t len = 0;
  bool ok = EVP_DigestSignInit(mctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(mctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signingInput.data()),
                           signingInput.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                        reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(mctx);
  if (!ok) return base::Fail(OpenSSLError("cgp_keys: sign"));
  // JOSE wants r||s, 32 bytes each, not the DER sequence OpenSSL produces.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return base::Fail(OpenSSLError("cgp_keys: sign: decode signature"));
  std::string raw(64, '\0');
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return signingInput + "." + base::Base64URLEncode(raw);
}

void CGPKeyStore::JWKSHandler(http::ResponseWriter& w, http::Request&) const {
  boost::json::array keys;
  keys.emplace_back(ToJson(PublicJWK()));
  boost::json::object set;
  set["keys"] = std::move(keys);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::json::MarshalLine(set));
}

base::Result<std::unique_ptr<CGPKeyStore>> NewCGPKeyStore(const std::string& pemPath) {
  struct stat st {};
  if (::stat(pemPath.c_str(), &st) != 0) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return base::Fail("cgp_keys: generate EC key: " + OpenSSLError("EVP_EC_gen"));
    auto der = Sec1DER(key.get());
    if (!der) return base::WrapFail("cgp_keys: marshal EC private key", der.error());
    if (auto made = base::MkdirAll(base::Dir(pemPath), 0700); !made)
      return base::WrapFail("cgp_keys: create dir for PEM", made.error());
    if (auto written = base::WriteFileAtomic(pemPath, EncodePEM(kSec1Label, *der), 0600); !written)
      return base::WrapFail("cgp_keys: write PEM", written.error());
    std::string kid = DeriveKid(key.get());
    auto k = std::make_unique<CGPKeyStore::Key>();
    k->pkey = std::move(key);
    return std::unique_ptr<CGPKeyStore>(new CGPKeyStore(std::move(k), std::move(kid), pemPath));
  }
  auto text = base::ReadFile(pemPath);
  if (!text) return base::WrapFail("cgp_keys: read PEM", text.error());
  auto block = DecodeFirstPEM(*text);
  if (!block) return base::Fail("cgp_keys: no PEM block found in " + pemPath);
  auto key = ParseSec1(block->bytes);
  if (!key) return base::WrapFail("cgp_keys: parse EC private key", key.error());
  std::string kid = DeriveKid(key->get());
  auto k = std::make_unique<CGPKeyStore::Key>();
  k->pkey = std::move(*key);
  return std::unique_ptr<CGPKeyStore>(new CGPKeyStore(std::move(k), std::move(kid), pemPath));
}

}  // namespace corvd::identity
