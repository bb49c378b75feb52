// The gateway identity: its key's fingerprint for the settings page, and the public key set at
// the daemon's root for peers that verify its signatures (raw: the key store writes it).
#include "identity/cgp_keys.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

struct cgpFingerprintResponse {
  std::string fingerprint;
  std::string pem_path;
  bool present = false;
};
BOOST_DESCRIBE_STRUCT(cgpFingerprintResponse, (), (fingerprint, pem_path, present))

// A daemon without a key store still answers: the page shows that no key is there.
Result<Reply> handleGetCGPFingerprint(const Ctx& c, NoBody) {
  identity::CGPKeyStore* keys = c.server.KeyStore();
  if (!keys) return Reply::JSON(cgpFingerprintResponse{});
  return Reply::JSON(cgpFingerprintResponse{keys->Fingerprint(), c.server.cfg().DataDir + "/cgp.pem", true});
}

void handleGetCGPJWKS(const Ctx& c, http::ResponseWriter& w) {
  identity::CGPKeyStore* keys = c.server.KeyStore();
  if (!keys) {
    // A fixed body without a line feed, as peers have always received it.
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(404);
    (void)w.Write(R"({"error":"CGP key not initialized"})");
    return;
  }
  keys->JWKSHandler(w, c.HTTP());
}

}  // namespace

std::vector<Row> IdentityRows() {
  return {
      {"GET", "/api/settings/cgp-fingerprint", "handleGetCGPFingerprint", Typed(handleGetCGPFingerprint)},
      {"GET", "/.well-known/cgp-jwks.json", "handleGetCGPJWKS", Raw(handleGetCGPJWKS)},
  };
}

}  // namespace corvd::server
