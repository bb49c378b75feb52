// The ZAZA side of initialize and the capability tokens it hands out. A client that announces
// "_zaza" is answered by the guard itself: a signed capability token whose "jti" becomes the
// session id of its approvals and receipts, where the keys are published, and the tier it
// reached (1 with a bearer token the guard's key verifies or a trusted gateway identity).
#include <algorithm>
#include <chrono>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "guard/engine.hpp"
#include "guard/identity_claims.hpp"
#include "guard/raw_json.hpp"

namespace corvd::guard {

namespace json = boost::json;

namespace {

constexpr int64_t kLifetime = 3600;
constexpr int64_t kApprovalLifetime = 900;
constexpr int kCodeZAZARefused = -32005;
constexpr std::string_view kParseInitializeParams = "zaza: parse initialize params";

json::object RefusalObject(std::string_view message, json::object data) {
  return json::object{{"code", kCodeZAZARefused}, {"message", message}, {"data", std::move(data)}};
}

}  // namespace

std::string GuardEngine::Issuer() const {
  return "localhost:" + std::to_string(cfg_.ListenPort == 0 ? 8766 : cfg_.ListenPort);
}

base::Result<std::string> GuardEngine::IssueCapabilityTokenWithModes(const std::map<std::string, std::string>& modes,
                                                                     std::string_view rulesetClaim, int64_t tier,
                                                                     const json::object& identity,
                                                                     std::string_view jti) const {
  if (!keyStore_) return base::Fail("key store not configured");
  bool approval = false;
  for (const auto& [tool, mode] : modes) approval = approval || mode == "approval";
  const int64_t now = NowUnixSeconds();
  ZAZAClaims c;
  c.Issuer = Issuer();
  c.Subject = "anonymous";
  c.Audience = Audience();
  c.IssuedAt = now;
  c.ExpiresAt = now + (approval ? kApprovalLifetime : kLifetime);
  c.ID = jti.empty() ? base::NewUUIDv4() : std::string(jti);
  c.ZAZAVersion = kZAZAVersion;
  c.MCPCapabilities = modes;
  c.AccountabilityTier = tier;
  if (!rulesetClaim.empty()) c.Extra[kRulesetClaim] = rulesetClaim;
  for (const auto& kv : identity) c.Extra[kv.key()] = kv.value();
  return keyStore_->Sign(ToJSON(c));
}

base::Result<std::string> GuardEngine::IssueCapabilityToken(std::string_view serverID, std::string_view rulesetID,
                                                            const std::vector<std::string>& tools,
                                                            std::string_view rulesetClaim, int64_t tier,
                                                            const json::object& identity, std::string_view jti) const {
  std::map<std::string, std::string> modes;
  for (const auto& t : tools) modes[t] = policy_->GetToolMode(rulesetID, serverID, t);
  return IssueCapabilityTokenWithModes(modes, rulesetClaim, tier, identity, jti);
}

std::string GuardEngine::ToolMode(std::string_view rulesetID, std::string_view tool) const {
  return policy_->GetToolMode(rulesetID, serverID_, tool);
}

std::string GuardEngine::RulesetFor(const ZAZAClaims* claims) const {
  std::string own = claims ? ExtraText(*claims, kRulesetClaim) : std::string();
  return own.empty() ? rulesetID_ : own;
}

namespace {

bool AudienceHolds(const ZAZAClaims& c, const std::vector<std::string>& want) {
  for (const auto& w : want)
    if (std::find(c.Audience.begin(), c.Audience.end(), w) == c.Audience.end()) return false;
  return true;
}

}  // namespace

base::Result<ZAZAClaims> GuardEngine::ValidateCapabilityToken(std::string_view token) const {
  auto claims = ValidateZAZAToken(keyStore_.get(), token);
  if (!claims) return claims;
  if (!AudienceHolds(*claims, Audience()))
    return base::Fail("zaza: validate capability token: token has invalid claims: token has invalid audience");
  return claims;
}

base::Result<ZAZAClaims> GuardEngine::AcceptedToken(std::string_view token) const {
  auto claims = ValidateCapabilityToken(token);
  if (!claims) return claims;
  // The tier is the token's own: one minted while the guard asked less does not pass now.
  if (claims->AccountabilityTier < cfg_.MinAccountabilityTier)
    return base::Failf("zaza: validate capability token: accountability tier {} below the minimum {}",
                       claims->AccountabilityTier, cfg_.MinAccountabilityTier);
  return claims;
}

std::optional<ZAZAClaims> GuardEngine::signedClaims(std::string_view token) const {
  if (!keyStore_) return std::nullopt;
  auto payload = keyStore_->VerifyES256(token);
  if (!payload) return std::nullopt;
  auto claims = ClaimsFromJSON(*payload);
  if (!claims || !AudienceHolds(*claims, Audience()) || !TimesInvalid(*claims, true).empty()) return std::nullopt;
  return std::move(*claims);
}

std::optional<ZAZASession> GuardEngine::SessionFor(std::string_view authorization) const {
  // The one reading of the header (BearerToken): the scheme in any case, any spacing.
  auto bearer = BearerToken(authorization);
  if (!bearer) return std::nullopt;
  std::string token(*bearer);
  auto claims = AcceptedToken(token);
  if (!claims) return std::nullopt;
  ZAZASession s;
  s.IsZAZA = true;
  s.CapabilityToken = std::move(token);
  s.SessionID = claims->ID;
  s.Subject = claims->Subject;
  s.Email = ExtraText(*claims, "email");
  s.AccountabilityTier = claims->AccountabilityTier;
  s.Claims = std::move(*claims);
  s.ServerID = serverID_;
  s.RulesetID = rulesetID_;
  return s;
}

bool GuardEngine::isGuardToken(std::string_view authorization) const {
  if (!keyStore_) return false;
  // As the gate reads it (BearerToken), and however else a reader could take it out: under
  // another scheme's name, bare, quoted, or as any one word of the value. A token the guard
  // signed stays with the guard in every spelling.
  if (auto token = BearerToken(authorization); token && keyStore_->VerifyES256(*token)) return true;
  std::string_view rest = authorization;
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \t,\"");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \t,\"");
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // A compact token has three parts; nothing else is worth a signature check.
    if (std::count(word.begin(), word.end(), '.') == 2 && keyStore_->VerifyES256(word)) return true;
  }
  return false;
}

std::vector<std::string> GuardEngine::UpstreamToolNamesFor(const http::Request& req) {
  auto placed = upstream_->Place(req.Context(), SessionlessFor(req), CallerKey(req));
  if (!placed) {
    logger_(audit::Level::Warn, "guard: fetchUpstreamToolNames: upstream error", {{"error", placed.error().why}});
    return {};
  }
  return fetchUpstreamToolNames(req.Context(), *placed);
}

std::vector<std::string> GuardEngine::fetchUpstreamToolNames(const base::Context& ctx, const Placement& placed) {
  auto warn = [&](std::string_view msg, std::string_view err) {
    logger_(audit::Level::Warn, msg, {{"error", std::string(err)}});
  };
  const std::string body = R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})";
  auto reply = upstream_->Call(ctx, body, http::Headers{}, json::value(1), "guard", nullptr, &placed);
  if (!reply) {
    warn("guard: fetchUpstreamToolNames: upstream error", reply.error().Message());
    return {};
  }
  auto v = base::json::Parse(reply->body, {.maxBytes = kMaxUpstreamReply + 1, .maxDepth = 128});
  if (!v) {
    warn("guard: fetchUpstreamToolNames: parse error", v.error().Message());
    return {};
  }
  std::vector<std::string> names;
  const auto* o = v->if_object();
  const auto* result = o ? o->if_contains("result") : nullptr;
  const auto* tools = result && result->is_object() ? result->as_object().if_contains("tools") : nullptr;
  if (!tools || !tools->is_array()) return names;
  for (const auto& t : tools->as_array()) {
    const auto* to = t.if_object();
    const auto* name = to ? to->if_contains("name") : nullptr;
    names.push_back(name && name->is_string() ? std::string(name->as_string()) : std::string());
  }
  return names;
}

base::Result<InitializeOutcome> GuardEngine::HandleInitialize(const base::Context& ctx, std::string_view params,
                                                              std::string_view authorization, std::string_view identity,
                                                              SessionHolder holder) {
  InitializeOutcome out;
  auto parsed = base::json::Parse(params, {.maxBytes = 1 << 20, .maxDepth = 128});
  if (!parsed) return base::WrapFail("zaza: parse initialize params", parsed.error());
  if (!parsed->is_object() && !parsed->is_null())
    return base::Fail("zaza: parse initialize params: json: cannot unmarshal into the initialize parameters");
  const json::value* zaza = parsed->is_object() ? parsed->as_object().if_contains("_zaza") : nullptr;
  if (zaza && !zaza->is_object() && !zaza->is_null())
    return base::Fail("zaza: parse initialize params: json: _zaza is not an object");
  const json::value* version = zaza && zaza->is_object() ? zaza->as_object().if_contains("version") : nullptr;
  if (version && !version->is_string() && !version->is_null())
    return base::Fail("zaza: parse initialize params: json: _zaza.version is not a text");
  if (!version || !version->is_string() || version->as_string().empty()) return out;

  ZAZASession& s = out.session;
  s.IsZAZA = true;
  s.ServerID = serverID_;
  s.RulesetID = rulesetID_;
  std::string identityRuleset;  // the signed-in identity's own, carried on into the token
  json::object identityClaims;  // who the token is minted for, carried on likewise

  // A bearer token of this guard (its audience) that carries a signed-in tier signs the caller
  // in; an anonymous token stays anonymous however it is presented.
  if (auto bearer = BearerToken(authorization); bearer && keyStore_) {
    if (auto payload = keyStore_->VerifyES256(*bearer)) {
      auto claims = ClaimsFromJSON(*payload);
      // "exp" and "nbf" count when present; a token without "exp" signs in all the same.
      bool timely = claims && TimesInvalid(*claims, false).empty() && AudienceHolds(*claims, Audience()) &&
                    claims->AccountabilityTier >= 1;
      if (timely) {
        s.IsOAuth = true;
        s.Subject = claims->Subject;
        s.Email = ExtraText(*claims, "email");
        s.RulesetID = RulesetFor(&*claims);
        identityRuleset = ExtraText(*claims, kRulesetClaim);
        identityClaims = IdentityClaims(*claims);
      }
    }
  }

  // A gateway identity counts only once the operator trusted its fingerprint; a known identity
  // under a new key, or a trusted fingerprint whose assertion fails, is refused outright.
  if (!identity.empty() && tofu_) {
    auto gw = FingerprintFromJWT(identity);
    if (!gw) {
      if (auto claimed = ClaimedFingerprint(identity); !claimed.empty() && tofu_->IsTrusted(claimed)) {
        logger_(audit::Level::Warn, "guard: gateway identity assertion failed for a trusted fingerprint",
                {{"fingerprint", claimed}, {"error", gw.error().Message()}});
        out.error = RefusalObject("zaza_identity_invalid", json::object{{"fingerprint", claimed}});
        return out;
      }
    } else if (tofu_->IsTrusted(gw->fingerprint)) {
      s.IsTOFUTrusted = true;
      if (identityClaims.empty()) identityClaims[kGatewayClaim] = gw->fingerprint;
    } else {
      (void)tofu_->AddPending(gw->fingerprint, TOFUEntry{.fingerprint = gw->fingerprint,
                                                         .claimed_identity = gw->claimedIdentity,
                                                         .seen_from = holder.address});
      if (auto other = tofu_->TrustedUnderOtherFingerprint(gw->claimedIdentity, gw->fingerprint)) {
        logger_(audit::Level::Warn, "guard: gateway identity changed its key",
                {{"claimed_identity", gw->claimedIdentity},
                 {"trusted_fingerprint", *other},
                 {"fingerprint", gw->fingerprint}});
        out.error = RefusalObject("zaza_identity_changed", json::object{{"claimed_identity", gw->claimedIdentity},
                                                                        {"fingerprint", gw->fingerprint}});
        return out;
      }
    }
  }

  s.AccountabilityTier = s.IsOAuth || s.IsTOFUTrusted ? 1 : 0;
  if (cfg_.MinAccountabilityTier > 0 && s.AccountabilityTier < cfg_.MinAccountabilityTier) {
    out.error = RefusalObject("zaza_tier_insufficient", json::object{{"minimum_tier", cfg_.MinAccountabilityTier},
                                                                     {"actual_tier", s.AccountabilityTier}});
    return out;
  }

  // The session the guard keeps for this caller is opened now, and the tools are listed within
  // it: a signed-in person's is their identity's, any other caller's its capability session's.
  const std::string jti = base::NewUUIDv4();
  SessionlessCaller who{.holder = std::move(holder)};
  who.holder.signedIn = s.AccountabilityTier >= 1;
  if (std::string person = s.IsOAuth ? IdentityOf(ZAZAClaims{.Extra = identityClaims}) : std::string();
      !person.empty() && !identityClaims.contains(kGatewayClaim)) {
    who.key = "person\n" + person;
  } else {
    who.key = "zaza\n" + jti;
    who.endsAt = NowUnixSeconds() + kLifetime;
  }
  auto placed = upstream_->Place(ctx, who, "guard");
  if (!placed) {
    out.refused = placed.error();
    return out;
  }
  auto tools = fetchUpstreamToolNames(ctx, *placed);
  auto token =
      IssueCapabilityToken(serverID_, s.RulesetID, tools, identityRuleset, s.AccountabilityTier, identityClaims, jti);
  if (!token) return base::WrapFail("zaza: issue capability token", token.error());
  s.CapabilityToken = *token;

  // The key set is named by the address clients reach the guard at, not by this host's name.
  std::string base = cfg_.PublicBaseURL.empty() ? "http://" + Issuer() : cfg_.PublicBaseURL;
  json::object z;
  z["version"] = kZAZAVersion;
  z["compliance_level"] = 3;
  z["capability_token"] = *token;
  z["vkq_jwks_uri"] = base + "/.well-known/jwks.json";
  z["supported_identity_models"] = json::array{s.IsOAuth ? "oauth" : "anonymous"};
  z["supported_approval_methods"] = json::array{"sse"};
  z["minimum_accountability_tier"] = cfg_.MinAccountabilityTier;
  json::object result;
  result["protocolVersion"] = "2025-03-26";
  result["capabilities"] = json::object{};
  result["serverInfo"] = json::object{{"name", "corvd-guard"}, {"version", "0.1.0"}};
  result["_zaza"] = std::move(z);
  out.result = std::move(result);
  return out;
}

void GuardEngine::handleInitialize(http::ResponseWriter& w, http::Request& req, const json::value& id) {
  std::string params;
  if (auto raw = RawMember(req.Body(), "params")) params = *raw;
  const SessionHolder holder = SessionHolderOf(req);
  auto outcome = HandleInitialize(req.Context(), params, req.headers.Get("Authorization"),
                                  req.headers.Get("X-ZAZA-Identity"), holder);
  if (!outcome) {
    // Params that are no initialize's are the caller's fault, told in JSON-RPC's terms; what a
    // parser made of them is the guard's own business.
    if (outcome.error().Message().starts_with(kParseInitializeParams)) {
      WriteJSONRPCError(w, 400, nullptr, -32700, "Parse error");
      return;
    }
    WriteJSONRPCError(w, 500, nullptr, -32603, outcome.error().Message());
    return;
  }
  if (outcome->refused) return WriteSessionRefusal(w, *outcome->refused, id);
  if (!outcome->session.IsZAZA) {
    // The session it opens is its own: room for it is held first, within the bounds.
    UpstreamSessions::Place place;
    if (!req.headers.Has("Mcp-Session-Id")) {
      auto room = upstream_->Reserve(holder);
      if (!room) return WriteSessionRefusal(w, room.error(), id);
      place = std::move(*room);
    }
    const std::string caller = CallerKey(req);
    const Relay how{.caller = caller, .holder = holder, .place = &place};
    // An upstream that keeps no sessions leaves the caller without one of its own, where it
    // cannot be asked anything: its initialize goes up declaring no such capability.
    if (std::string plain = WithoutClientQuestions(req.Body());
        plain != req.Body() && upstream_->KeepsNoSessions(req.Context())) {
      upstream_->Proxy(w, req, plain, how);
      return;
    }
    upstream_->Proxy(w, req, req.Body(), how);
    return;
  }
  json::object o;
  o["id"] = id;
  o["jsonrpc"] = "2.0";
  if (outcome->error)
    o["error"] = std::move(*outcome->error);
  else
    o["result"] = std::move(*outcome->result);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::json::MarshalLine(o));
}

}  // namespace corvd::guard
