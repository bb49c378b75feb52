#pragma once
// Team capability tokens: an organisation of the hosted team service decides the tool modes
// of its members' sessions with an ES256 token it signs ("mcp_capabilities"), and the gateway
// reports each allowed call back with a receipt. ZAZATokenManager fetches the organisation's
// signing key, verifies tokens, fetches (and caches, sealed) a member's token per ruleset, and
// fetches delegated tokens for sub-agents.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "http/client.hpp"
#include "team/capabilities.hpp"

namespace corvd::secrets {
class Vault;
}

namespace corvd::team {

// The audience every capability token must name.
inline constexpr std::string_view kCapabilityAudience = "corvendal-gateway";
// How long a receipt may take.
inline constexpr std::chrono::seconds kReceiptTimeout{10};

// A P-256 public key (opaque; OpenSSL inside).
struct ECPublicKey;
using ECPublicKeyPtr = std::shared_ptr<const ECPublicKey>;

struct ZAZACapClaims {
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<int64_t> ExpiresAt;  // seconds since the epoch
  std::optional<int64_t> NotBefore;
  std::optional<int64_t> IssuedAt;
  std::string ID;  // "jti"
  std::string ZAZAVersion;
  int64_t AgentDepth = 0;
  bool Locked = false;
  CapabilityMap MCPCapabilities;
};

// The members of one JSON Web Key the key is built from.
base::Result<ECPublicKeyPtr> zazaJWKToECDSA(std::string_view kty, std::string_view crv, std::string_view x,
                                            std::string_view y);
// The claims of a compact ES256 token whose signature verifies with key (nothing else is
// checked). "zaza_token: unexpected signing method %q" for a header that names no ECDSA method.
base::Result<boost::json::object> VerifyES256Signature(const ECPublicKey& key, std::string_view token);
// 64 lower-case hex digits of the SHA-256 of the text as it is.
std::string computeArgsHash(std::string_view argumentsJSON);

class ZAZATokenManager {
 public:
  // db: the write pool; vault may be null (then nothing is cached).
  ZAZATokenManager(db::DBTX* db, const secrets::Vault* vault);

  base::Result<ECPublicKeyPtr> FetchJWKS(std::string_view org);
  base::Result<ZAZACapClaims> VerifyToken(std::string_view token, std::string_view org);
  base::Result<ZAZACapClaims> GetOrFetchToken(const base::Context& ctx, std::string_view org, std::string_view email,
                                              std::string_view rulesetId, std::string_view memberToken);
  struct Delegated {
    ZAZACapClaims claims;
    std::string token;
  };
  base::Result<Delegated> GetOrFetchDelegatedToken(const base::Context& ctx, std::string_view org,
                                                   std::string_view parentToken, int64_t parentDepth);

 private:
  base::Result<ZAZACapClaims> verifyWithCachedKey(std::string_view token, std::string_view org);
  base::Result<std::string> fetchTokenFromWorker(std::string_view org, std::string_view rulesetId,
                                                 std::string_view memberToken);
  void cacheToken(const base::Context& ctx, std::string_view org, std::string_view email, std::string_view rulesetId,
                  std::string_view token, const ZAZACapClaims& claims);

  db::DBTX* db_;
  http::Client httpClient_;
  std::shared_mutex mu_;
  std::map<std::string, ECPublicKeyPtr, std::less<>> jwksCache_;
  const secrets::Vault* vault_;
};

struct ZAZAReceipt {
  std::string TokenJTI;
  std::string ToolName;
  std::string ServerName;
  std::string Decision;
  std::string CallArgsHash;
};

// POST /api/zaza/receipts with the member's bearer; 201 is success. Nothing is sent (and no
// error) without an organisation or a bearer.
base::Status submitZAZAReceipt(const base::Context& ctx, std::string_view org, std::string_view memberToken,
                               const ZAZAReceipt& receipt);

}  // namespace corvd::team
