#pragma once
// P256Key: one ECDSA key on the curve P-256 (a private key, or a public one alone), and what
// both of the program's own signing keys (the gateway's identity key and the guard's signing
// key) do with it: the SEC 1 key file in PEM, the key id, the public JWK, ES256 JSON Web
// Tokens (signature r||s) and DER signatures, and public-key recovery from a signature.
// OpenSSL stays inside p256.cpp.
#include <array>
#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct evp_pkey_st;

namespace corvd::identity {

// One JSON Web Key; members in this order.
struct JWK {
  std::string Kty;
  std::string Crv;
  std::string X;
  std::string Y;
  std::string Kid;
  std::string Use;
  std::string Alg;
};
boost::json::object ToJson(const JWK& k);

// The first PEM block of text: its label and decoded bytes; nullopt when there is none.
struct PemBlock {
  std::string label;
  std::string bytes;
};
std::optional<PemBlock> DecodeFirstPEM(std::string_view text);
// label, base64 body in lines of 64 characters.
std::string EncodePEM(std::string_view label, std::string_view der);
// bigEndian padded on the left with zero bytes to n bytes; longer values unchanged.
std::string leftPad(std::string_view bigEndian, std::size_t n);

// The protected header of every token the program signs, byte for byte.
inline constexpr std::string_view kES256Header = R"({"alg":"ES256","typ":"JWT"})";

class P256Key {
 public:
  // A fresh private key from the system's secure random source.
  static base::Result<P256Key> Generate();
  // A SEC 1 (RFC 5915) DER private key.
  static base::Result<P256Key> FromSec1(std::string_view der);
  // The public key of the affine point (x, y), each at most 32 big-endian bytes; fails for a
  // point that is not on the curve.
  static base::Result<P256Key> FromPoint(std::string_view x, std::string_view y);

  bool HasPrivate() const { return private_; }
  // SEC 1 DER of the private key (what a key file holds).
  base::Result<std::string> Sec1DER() const;
  // SubjectPublicKeyInfo DER of the public key.
  base::Result<std::string> SpkiDER() const;
  // The key id: the first 8 bytes of SHA-256 over the SubjectPublicKeyInfo DER, as 16
  // lower-case hexadecimal digits.
  std::string Kid() const;
  // The coordinates of the public point, 32 big-endian bytes each.
  std::string X() const;
  std::string Y() const;
  // {"kty":"EC","crv":"P-256","x","y","kid","use":"sig","alg":"ES256"} of the public key.
  JWK PublicJWK(std::string_view kid) const;

  // The compact JWS of the claims: header kES256Header, payload the claims' JSON, signature
  // r||s (32 bytes each).
  base::Result<std::string> SignJWT(const boost::json::object& claims) const;
  // ECDSA with SHA-256 over message: the DER SEQUENCE of r and s.
  base::Result<std::string> SignDER(std::string_view message) const;
  // Whether the signature over message verifies: r||s (64 bytes) or DER.
  bool VerifyRS(std::string_view message, std::string_view rs) const;
  bool VerifyDER(std::string_view message, std::string_view der) const;

  bool SamePublicKey(const P256Key& other) const;

 private:
  P256Key(std::shared_ptr<evp_pkey_st> key, bool priv) : key_(std::move(key)), private_(priv) {}
  std::shared_ptr<evp_pkey_st> key_;
  bool private_ = false;
};

// Loads the key file at path, or, when the file cannot be stat'ed, generates a key and writes
// it there (PEM "EC PRIVATE KEY", 0600, folder 0700). A file that is there but unusable is
// never replaced. Errors carry prefix ("cgp_keys", "zaza_keys"): "<prefix>: no PEM block found
// in <path>", "<prefix>: parse EC private key: …" and so on.
base::Result<P256Key> LoadOrCreateKeyFile(const std::string& path, std::string_view prefix);
// Writes key to path as above; "<prefix>: marshal EC private key", "create dir for PEM",
// "write PEM".
base::Status WriteKeyFile(const P256Key& key, const std::string& path, std::string_view prefix);

// A compact JWS split into its parts; fails for anything but three base64url parts whose
// first two are JSON objects.
struct CompactJWS {
  boost::json::object header;
  boost::json::object claims;
  std::string signingInput;  // "<header>.<payload>" as it came
  std::string signature;     // decoded bytes
};
base::Result<CompactJWS> SplitJWS(std::string_view token);

// ECDSA public-key recovery on P-256 (SEC 1 v2 §4.1.6): the keys that can have made the
// signature rs (r||s, 64 bytes) over the SHA-256 digest e. For each x among r and r+n (the
// latter only below the field prime) and both points with that x, the candidate
// r⁻¹·(s·R − e·G). Fails for a signature of another length or with r or s outside [1, n-1].
base::Result<std::vector<P256Key>> RecoverP256PublicKeys(const std::array<unsigned char, 32>& e, std::string_view rs);

}  // namespace corvd::identity
