// The gateway identity's public key set, at the daemon's root for peers that verify its
// signatures. Raw: the key store writes the reply itself.
#include "gateway/gateway.hpp"
#include "identity/cgp_keys.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

void handleGetCGPJWKS(const Ctx& c, http::ResponseWriter& w) {
  identity::CGPKeyStore* keys = c.server.Gateway() ? c.server.Gateway()->CGPKeyStore() : nullptr;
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
      {"GET", "/.well-known/cgp-jwks.json", "handleGetCGPJWKS", Raw(handleGetCGPJWKS)},
  };
}

}  // namespace corvd::server
