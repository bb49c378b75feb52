/*
 * Obtains capability tokens from an organisation's team service, verifies them against the
 * service's published key, and reports decisions back as receipts. A token is taken from the
 * sealed database cache when it has enough life left, otherwise fetched, and in both cases its
 * signature, times, audience and issuer are checked before its claims are returned. Public keys
 * are held in memory per organisation under a shared lock and dropped once when a verification
 * fails, so that a rotated key is picked up. The database and the vault are optional: without
 * either one tokens are fetched each time.
 */
#include "team/zaza_tokens.hpp"

#include <boost/json.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "db/queries_team.hpp"
#include "identity/p256.hpp"
#include "secrets/sealed_text.hpp"
#include "secrets/secret.hpp"
#include "team/team_service.hpp"

namespace corvd::team {

namespace json = boost::json;

// Pairs the usable key with its raw x coordinate, because the cache row stores a fingerprint
// derived from x.
struct ECPublicKey {
  identity::P256Key key;
  std::string x;  // big-endian bytes as the key set gave them
};

namespace {

constexpr std::chrono::seconds kTeamRequestTimeout{5};
// 1 MiB, for each reply from the team service.
constexpr std::size_t kReplyLimit = 1u << 20;
// In seconds. A cached token this close to its expiry, or closer, is replaced by a fresh one
// instead of being used.
constexpr int64_t kCachedTokenMargin = 300;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Q(std::string_view s) {
  return base::Quote(s);
}

base::Result<std::string> TeamURL(std::string_view org, std::string_view path) {
  auto base = TeamServiceBase(org);
  if (!base) return std::unexpected(base.error());
  return *base + std::string(path);
}

std::string TextOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A missing member and one of another type both read as "", so callers that need the text must
  // test for empty.
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<int64_t> SecondsOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  // JSON numbers arrive in three forms depending on sign, size and notation. A fraction is cut
  // off, so 1700000000.9 reads as 1700000000; a text or other type gives nullopt.
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return std::nullopt;
}

// Translates a decoded payload into the claims structure without judging it. Only a badly shaped
// audience is an error here; other members of an unexpected type are left at their defaults, and
// the times are checked separately.
base::Result<ZAZACapClaims> ClaimsOf(const json::object& o) {
  ZAZACapClaims c;
  c.Issuer = TextOf(o, "iss");
  c.Subject = TextOf(o, "sub");
  if (const auto* aud = o.if_contains("aud")) {
    // A JWT may carry its audience as one text or as a list; both end up as a list. With a missing
    // or null audience the list stays empty, which CheckTimesAndAudience refuses.
    if (aud->is_string()) {
      c.Audience.emplace_back(aud->get_string());
    } else if (aud->is_array()) {
      for (const auto& a : aud->get_array()) {
        if (!a.is_string()) return base::Fail("zaza_token: token is malformed: aud is not a list of texts");
        c.Audience.emplace_back(a.get_string());
      }
    } else if (!aud->is_null()) {
      return base::Fail("zaza_token: token is malformed: invalid aud");
    }
  }
  c.ExpiresAt = SecondsOf(o, "exp");
  c.NotBefore = SecondsOf(o, "nbf");
  c.IssuedAt = SecondsOf(o, "iat");
  c.ID = TextOf(o, "jti");
  c.ZAZAVersion = TextOf(o, "zaza_version");
  c.AgentDepth = SecondsOf(o, "agent_depth").value_or(0);
  if (const auto* l = o.if_contains("locked"); l && l->is_bool()) c.Locked = l->get_bool();
  if (const auto* caps = o.if_contains("mcp_capabilities"); caps && caps->is_object()) {
    // Entries whose value is not a text are dropped, and the rest are kept.
    for (const auto& kv : caps->get_object())
      if (kv.value().is_string()) c.MCPCapabilities[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return c;
}

// The issuer a token of the organisation must carry: the team service's own origin.
base::Status CheckIssuer(const ZAZACapClaims& c, std::string_view org) {
  auto origin = TeamServiceOrigin(org);
  // Trailing slashes are dropped from the token's issuer only, so the comparison expects an origin
  // written without one. The error message still quotes the issuer as it came.
  std::string issuer = c.Issuer;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  // An origin that cannot be worked out for the organisation is refused in the same way as a wrong
  // issuer.
  if (!origin || issuer != *origin)
    return base::Failf("zaza_token: issuer {} does not match org {}", Q(c.Issuer), Q(org));
  return base::Ok();
}

base::Status CheckTimesAndAudience(const ZAZACapClaims& c) {
  // All three times are compared with one reading and without leeway. With now at 1000, an expiry
  // of 1000 is already expired, while a not-before or issue time of 1000 is accepted.
  const int64_t now = NowSeconds();
  if (!c.ExpiresAt)
    return base::Fail("zaza_token: token has invalid claims: token is missing required claim: exp claim is required");
  if (*c.ExpiresAt <= now) return base::Fail("zaza_token: token has invalid claims: token is expired");
  if (c.NotBefore && *c.NotBefore > now)
    return base::Fail("zaza_token: token has invalid claims: token is not valid yet");
  if (c.IssuedAt && *c.IssuedAt > now)
    return base::Fail("zaza_token: token has invalid claims: token used before issued");
  // One matching entry is enough; further audiences do not matter.
  for (const auto& a : c.Audience)
    if (a == kCapabilityAudience) return base::Ok();
  return base::Fail("zaza_token: token has invalid claims: token has invalid audience");
}

std::string HexNoLeadingZeros(std::string_view bytes) {
  // Skips whole zero bytes only, so the first byte kept still prints two digits: the bytes 00 0a
  // ff become "0aff". All-zero input gives an empty text.
  std::size_t i = 0;
  while (i < bytes.size() && bytes[i] == '\0') ++i;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (; i < bytes.size(); ++i) {
    // Where char is signed, a byte of 0x80 or more would be negative and index outside the digit
    // table.
    auto b = static_cast<unsigned char>(bytes[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

base::Result<json::object> DecodeObject(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return base::Fail("json: cannot unmarshal into an object");
  return std::move(v->get_object());
}

// The "token" of a token or delegation reply.
base::Result<std::string> TokenMember(std::string_view body) {
  auto o = DecodeObject(body);
  if (!o) return std::unexpected(o.error());
  const auto* t = o->if_contains("token");
  // A null or missing token is not an error at this point: it comes back as "", and both callers
  // then report an empty token.
  if (t && !t->is_string() && !t->is_null()) return base::Fail("json: token is not a text");
  return t && t->is_string() ? std::string(t->get_string()) : std::string();
}

}  // namespace

std::string computeArgsHash(std::string_view argumentsJSON) {
  // The hash covers the text exactly as given, so the same arguments with other spacing or key
  // order hash differently.
  return base::Sha256Hex(argumentsJSON);
}

// Builds a key from the text members of a JWK. The type and curve are checked first because the
// coordinates have a meaning only on that curve.
base::Result<ECPublicKeyPtr> zazaJWKToECDSA(std::string_view kty, std::string_view crv, std::string_view x,
                                            std::string_view y) {
  if (kty != "EC") return base::Failf("zaza_token: JWK kty must be EC, got {}", Q(kty));
  if (crv != "P-256") return base::Failf("zaza_token: JWK crv must be P-256, got {}", Q(crv));
  auto xb = base::Base64URLDecode(x);
  if (!xb) return base::WrapFail("zaza_token: decode JWK x", xb.error());
  auto yb = base::Base64URLDecode(y);
  if (!yb) return base::WrapFail("zaza_token: decode JWK y", yb.error());
  // Shorter coordinates are let through to the point check; longer ones cannot belong to a curve
  // with 32-byte coordinates.
  if (xb->size() > 32 || yb->size() > 32) return base::Fail("zaza_token: JWK coordinates are not on P-256");
  auto pub = identity::P256Key::FromPoint(*xb, *yb);
  if (!pub) return base::Fail("zaza_token: JWK is not a point on P-256");
  // x is copied before the pair is shared, and the result is handed out as an ECPublicKeyPtr.
  auto key = std::make_shared<ECPublicKey>(ECPublicKey{std::move(*pub), *xb});
  return ECPublicKeyPtr(std::move(key));
}
base::Result<json::object> VerifyES256Signature(const ECPublicKey& key, std::string_view token) {
  // Finds the two dots of a compact JWT and refuses fewer or more. In "aa.bbb.cc" d1 is 2 and d2
  // is 6, so the header is 2 characters from 0, the payload 3 from position 3, and the signature
  // starts at 7. Without a first dot d2 takes over npos and the same test catches it.
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return base::Fail("zaza_token: token is malformed: token contains an invalid number of segments");
  auto headerBytes = base::Base64URLDecode(token.substr(0, d1));
  if (!headerBytes) return base::Fail("zaza_token: token is malformed: could not base64 decode header");
  auto header = DecodeObject(*headerBytes);
  if (!header) return base::Fail("zaza_token: token is malformed: could not JSON decode header");
  const std::string alg = TextOf(*header, "alg");
  // The two larger algorithms pass this test but fail below as an invalid signature, so the
  // message tells an unexpected method from one that merely cannot match the key.
  if (alg != "ES256" && alg != "ES384" && alg != "ES512")
    return base::Failf("zaza_token: unexpected signing method {}", Q(alg));
  auto payloadBytes = base::Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payloadBytes) return base::Fail("zaza_token: token is malformed: could not base64 decode claim");
  auto payload = DecodeObject(*payloadBytes);
  if (!payload) return base::Fail("zaza_token: token is malformed: could not JSON decode claim");
  auto sig = base::Base64URLDecode(token.substr(d2 + 1));
  // Only ES256 signatures (r||s, 32 bytes each) verify with a P-256 key.
  if (!sig || alg != "ES256" || sig->size() != 64)
    return base::Fail("zaza_token: token signature is invalid: crypto/ecdsa: verification error");
  // The signature covers the encoded text up to the second dot, not the decoded bytes, so the
  // token's own characters must be passed on. The payload is released only after this succeeds;
  // its claims are still unchecked then.
  const bool ok = key.key.VerifyRS(token.substr(0, d2), *sig);
  if (!ok) return base::Fail("zaza_token: token signature is invalid: crypto/ecdsa: verification error");
  return std::move(*payload);
}

// Both pointers are kept without ownership and must outlive the manager. Either may be null, which
// turns the database cache off.
ZAZATokenManager::ZAZATokenManager(db::DBTX* db, const secrets::Vault* vault)
    : db_(db),
      httpClient_(http::ClientOptions{.timeout = kTeamRequestTimeout, .maxBodyBytes = kReplyLimit}),
      vault_(vault) {}

// Returns the organisation's public key from memory or downloads it. The lock is not held during
// the download, so two threads that miss together may both fetch, and the later one's key stays in
// the map.
base::Result<ECPublicKeyPtr> ZAZATokenManager::FetchJWKS(std::string_view org) {
  {
    std::shared_lock lk(mu_);
    if (auto it = jwksCache_.find(org); it != jwksCache_.end()) return it->second;
  }
  auto url = TeamURL(org, "/.well-known/jwks.json");
  if (!url) return base::WrapFail(fmt::format("zaza_token: fetch JWKS for {}", Q(org)), url.error());
  http::ClientRequest req;
  req.url = *url;
  // Runs on a background context, so a caller's cancellation does not reach it; the client's
  // five-second timeout bounds the wait.
  auto reply = httpClient_.Do(base::Context::Background(), req);
  if (!reply) return base::WrapFail(fmt::format("zaza_token: fetch JWKS for {}", Q(org)), reply.error());
  if (reply->status != 200)
    return base::Failf("zaza_token: JWKS fetch returned status {} for {}", reply->status, Q(org));
  auto set = DecodeObject(reply->body);
  const json::value* keys = set ? set->if_contains("keys") : nullptr;
  // The decoding error is available only when decoding itself failed; for a "keys" member of the
  // wrong type one is made up here.
  if (!set || (keys && !keys->is_array() && !keys->is_null()))
    return base::WrapFail(fmt::format("zaza_token: decode JWKS for {}", Q(org)),
                          set ? base::Error("json: keys is not a list") : set.error());
  if (!keys || !keys->is_array() || keys->get_array().empty())
    return base::Failf("zaza_token: JWKS for {} contains no keys", Q(org));
  // Only the first key of the set is read, and the map holds one key per organisation.
  const auto& first = keys->get_array().front();
  if (!first.is_object())
    return base::WrapFail(fmt::format("zaza_token: decode JWKS for {}", Q(org)),
                          base::Error("json: key is not an object"));
  const auto& k = first.get_object();
  auto key = zazaJWKToECDSA(TextOf(k, "kty"), TextOf(k, "crv"), TextOf(k, "x"), TextOf(k, "y"));
  if (!key) return base::WrapFail(fmt::format("zaza_token: reconstruct public key for {}", Q(org)), key.error());
  // Reached only with a usable key: failures are not remembered, so the next call tries the
  // download again.
  std::unique_lock lk(mu_);
  jwksCache_[std::string(org)] = *key;
  return *key;
}

// Runs the whole verification with whichever key FetchJWKS returns. The signature comes first, so
// times, audience and issuer are judged only on a payload the key has vouched for.
base::Result<ZAZACapClaims> ZAZATokenManager::verifyWithCachedKey(std::string_view token, std::string_view org) {
  auto key = FetchJWKS(org);
  if (!key) return std::unexpected(key.error());
  auto payload = VerifyES256Signature(**key, token);
  if (!payload) return std::unexpected(payload.error());
  auto claims = ClaimsOf(*payload);
  if (!claims) return claims;
  if (auto st = CheckTimesAndAudience(*claims); !st) return std::unexpected(st.error());
  if (auto st = CheckIssuer(*claims, org); !st) return std::unexpected(st.error());
  return claims;
}

base::Result<ZAZACapClaims> ZAZATokenManager::VerifyToken(std::string_view token, std::string_view org) {
  // Each kind of failure leads to the retry, an expired token included, since the error is not
  // told apart here. A bad token therefore costs one extra key download.
  auto first = verifyWithCachedKey(token, org);
  if (first) return first;
  // The organisation may have rotated its key: drop ours and try once more with a fresh one.
  {
    std::unique_lock lk(mu_);
    // The lock must be released before the retry, because FetchJWKS locks the same mutex itself.
    if (auto it = jwksCache_.find(org); it != jwksCache_.end()) jwksCache_.erase(it);
  }
  auto second = verifyWithCachedKey(token, org);
  if (second) return second;
  // Reports the failure from the first attempt; the error of the second is not passed on.
  return base::WrapFail(fmt::format("zaza_token: verify ES256 for {}", Q(org)), first.error());
}

// Exchanges the member's bearer token for a capability token on one ruleset. The text is returned
// unverified, and GetOrFetchToken verifies it before use.
base::Result<std::string> ZAZATokenManager::fetchTokenFromWorker(std::string_view org, std::string_view rulesetId,
                                                                 std::string_view memberToken) {
  auto url = TeamURL(org, "/api/zaza/token");
  if (!url) return base::WrapFail("zaza_token: POST /api/zaza/token", url.error());
  http::ClientRequest req;
  req.method = "POST";
  req.url = *url;
  req.body = base::json::Marshal(json::object{{"ruleset_id", rulesetId}});
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + std::string(memberToken));
  auto reply = httpClient_.Do(base::Context::Background(), req);
  if (!reply) return base::WrapFail("zaza_token: POST /api/zaza/token", reply.error());
  if (reply->status != 200)
    return base::Failf("zaza_token: Worker returned status {} for token request", reply->status);
  auto token = TokenMember(reply->body);
  if (!token) return base::WrapFail("zaza_token: decode token response", token.error());
  if (token->empty()) return base::Fail("zaza_token: Worker returned empty token");
  return token;
}

void ZAZATokenManager::cacheToken(const base::Context& ctx, std::string_view org, std::string_view email,
                                  std::string_view rulesetId, std::string_view token, const ZAZACapClaims& claims) {
  // Caching is best effort: without a vault or database, or when sealing or writing fails, the
  // caller still has its token and is told nothing.
  if (!vault_ || !db_) return;
  // The same text is the row's id and the name the token is sealed under, for example
  // "acme|member|r1". GetOrFetchToken opens the token with the id read from the row, so the two
  // must stay equal.
  const std::string id = fmt::format("{}|{}|{}", org, email, rulesetId);
  auto sealed = secrets::SealText(*vault_, id, token);
  if (!sealed) return;
  db::UpsertZAZATokenCacheParams p;
  p.id = id;
  p.org_subdomain = std::string(org);
  p.member_email = std::string(email);
  p.ruleset_id = std::string(rulesetId);
  p.zaza_token = std::move(*sealed);
  if (claims.ExpiresAt)
    p.expires_at = base::FormatRFC3339(base::TimePoint(std::chrono::seconds(*claims.ExpiresAt)), false);
  // The verification just before has normally left the key in memory, so this seldom costs a
  // request. If the key cannot be had, the row is written without a fingerprint.
  if (auto key = FetchJWKS(org)) p.jwks_fingerprint = HexNoLeadingZeros((*key)->x);
  (void)db::UpsertZAZATokenCache(ctx, *db_, p);
}

base::Result<ZAZACapClaims> ZAZATokenManager::GetOrFetchToken(const base::Context& ctx, std::string_view org,
                                                              std::string_view email, std::string_view rulesetId,
                                                              std::string_view memberToken) {
  if (db_) {
    auto row = db::GetZAZATokenCache(ctx, *db_, org, email, rulesetId);
    // A failed read ends the call with an error; only a missing row or an unusable one goes on to
    // the service.
    if (!row) return base::WrapFail("zaza_token: read cache", row.error());
    if (*row && vault_) {
      const auto& r = **row;
      // An expiry that does not parse makes the row unusable. A token with 301 seconds left is
      // taken, one with 299 is not.
      auto exp = base::ParseRFC3339(r.ExpiresAt);
      // Only a sealed row is trusted: the cache is never written in the clear.
      if (exp && *exp - std::chrono::system_clock::now() > std::chrono::seconds(kCachedTokenMargin) &&
          secrets::IsSealedText(r.ZAZAToken)) {
        if (auto plain = secrets::OpenText(vault_, r.ID, r.ZAZAToken)) {
          // An opened token is verified again as if it were new. If that fails, for instance after
          // a key change, control falls through and a fresh token is fetched.
          if (auto claims = VerifyToken(*plain, org)) return claims;
        }
      }
    }
  }
  auto token = fetchTokenFromWorker(org, rulesetId, memberToken);
  if (!token) return base::WrapFail("zaza_token: fetch from Worker", token.error());
  // Verification comes before caching, so a token that fails it is never stored.
  auto claims = VerifyToken(*token, org);
  if (!claims) return base::WrapFail("zaza_token: verify fresh token", claims.error());
  cacheToken(ctx, org, email, rulesetId, *token, *claims);
  return claims;
}

// Asks the service for a token derived from the parent on each call; nothing is read from or
// written to the cache. The parent token travels in the body, and parentDepth is used only in an
// error message.
base::Result<ZAZATokenManager::Delegated> ZAZATokenManager::GetOrFetchDelegatedToken(const base::Context& ctx,
                                                                                     std::string_view org,
                                                                                     std::string_view parentToken,
                                                                                     int64_t parentDepth) {
  auto url = TeamURL(org, "/api/zaza/delegate");
  if (!url) return base::WrapFail("zaza_token: delegate: POST /api/zaza/delegate", url.error());
  http::ClientRequest req;
  req.method = "POST";
  req.url = *url;
  req.body = base::json::Marshal(json::object{{"parent_token", parentToken}});
  req.headers.Set("Content-Type", "application/json");
  // Unlike the other token request, this one runs under the caller's context and so ends with it.
  auto reply = httpClient_.Do(ctx, req);
  if (!reply) return base::WrapFail("zaza_token: delegate: POST /api/zaza/delegate", reply.error());
  if (reply->status != 200)
    return base::Failf("zaza_token: delegate: Worker returned status {} (parentDepth={})", reply->status, parentDepth);
  auto token = TokenMember(reply->body);
  if (!token) return base::WrapFail("zaza_token: delegate: decode response", token.error());
  if (token->empty()) return base::Fail("zaza_token: delegate: Worker returned empty token");
  // The delegated token passes the same checks as a direct one before it is returned together with
  // its claims.
  auto claims = VerifyToken(*token, org);
  if (!claims) return base::WrapFail("zaza_token: delegate: verify token", claims.error());
  return Delegated{std::move(*claims), std::move(*token)};
}

base::Status submitZAZAReceipt(const base::Context& ctx, std::string_view org, std::string_view memberToken,
                               const ZAZAReceipt& receipt) {
  // Without an organisation or a member token there is nobody to report to, which counts as
  // success.
  if (org.empty() || memberToken.empty()) return base::Ok();
  json::object body{{"token_jti", receipt.TokenJTI},
                    {"tool_name", receipt.ToolName},
                    {"server_name", receipt.ServerName},
                    {"decision", receipt.Decision},
                    {"call_args_hash", receipt.CallArgsHash}};
  auto url = TeamURL(org, "/api/zaza/receipts");
  if (!url) return base::WrapFail("post receipt", url.error());
  http::ClientRequest req;
  req.method = "POST";
  req.url = *url;
  req.body = base::json::Marshal(body);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + std::string(memberToken));
  // The receipt has no limit of its own in the exchange; ours keeps a stuck service from
  // holding the task.
  auto [rctx, release] = base::WithTimeout(ctx, kReceiptTimeout);
  // One client serves all receipts; a function-local static is initialised once even when several
  // threads arrive together. It is given no timeout, as the limit comes from rctx.
  static const http::Client client(http::ClientOptions{.maxBodyBytes = kReplyLimit});
  auto reply = client.Do(rctx, req);
  // Released before the reply is examined, so each return below leaves the timeout already cleaned
  // up.
  release();
  if (!reply) return base::WrapFail("post receipt", reply.error());
  // Only 201 confirms the receipt; a plain 200 is reported as a failure.
  if (reply->status != 201) return base::Failf("receipt endpoint returned {}", reply->status);
  return base::Ok();
}

}  // namespace corvd::team
