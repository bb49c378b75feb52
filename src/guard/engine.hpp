#pragma once
// GuardEngine: the MCP front of the remote guard, behind every path that no other route takes.
// Per request: IP filter, rate limiter, a body of at most 1 MiB that must be one JSON-RPC
// object, then tools/call through the tool-call pipeline, tools/list with disabled tools taken
// out, and everything else forwarded to the one upstream unchanged (streamed back).
//
// Construction writes the guard's server row and configuration row and reads the tool modes
// once; every field is fixed before serving starts, so requests share the engine without locks
// of its own (the parts bring theirs).
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/engine.hpp"
#include "audit/logger.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "db/pool.hpp"
#include "guard/approvals.hpp"
#include "guard/caches.hpp"
#include "guard/call_places.hpp"
#include "guard/config.hpp"
#include "guard/host_check.hpp"
#include "guard/ip_filter.hpp"
#include "guard/jsonrpc.hpp"
#include "guard/rate_limiter.hpp"
#include "guard/receipts.hpp"
#include "guard/tofu_store.hpp"
#include "guard/upstream.hpp"
#include "guard/zaza_claims.hpp"
#include "guard/zaza_keys.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "policy/engine.hpp"

namespace corvd::guard {

// The guard's server id: UUID version 5 (URL name space) of "guard:" + the upstream URL.
std::string GuardServerID(std::string_view upstreamURL);
// "guard:" + host[:port] of the URL, or "guard:" + the whole text when it has no host.
std::string GuardServerName(std::string_view upstreamURL);

// What the ZAZA initialize gives: nothing for a caller that does not speak ZAZA (its
// initialize goes on to the upstream), else the result or the error object to answer with.
struct InitializeOutcome {
  std::optional<boost::json::object> result;
  std::optional<boost::json::object> error;
  // No upstream session could be had for the caller (past the bounds): 429 or 503 with why.
  std::optional<SessionRefusal> refused;
  ZAZASession session;
};

class GuardEngine {
 public:
  static base::Result<std::unique_ptr<GuardEngine>> New(db::Pool& write, const audit::Logger& logger,
                                                        const GuardConfig& cfg);
  ~GuardEngine();
  GuardEngine(const GuardEngine&) = delete;
  GuardEngine& operator=(const GuardEngine&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& req);

  // Host (one line, an allowed name; an absolute-form target's authority alike) and Origin
  // (absent or one of the guard's own): the defence against DNS rebinding, for every route.
  // False when refused, the 400 or 403 written.
  bool AdmitHostAndOrigin(http::ResponseWriter& w, const http::Request& req) const;

  // Admission of the routes that write a row or sign a token (registration, authorization,
  // token, capabilities, access requests), before they read anything: the IP filter, then a
  // per-address limiter of their own (the guard's rate and burst), so a sign-in does not spend
  // the caller's MCP budget. False when refused, the 403 or 429 written.
  bool AdmitRoute(http::ResponseWriter& w, const http::Request& req);

  // Replace the no-op caches (before serving starts).
  void SetSchemaCache(std::unique_ptr<SchemaCachePort> c) { schemaCache_ = std::move(c); }
  void SetResultCache(std::unique_ptr<ResultCachePort> c) { resultCache_ = std::move(c); }

  // The signing key: capability tokens, receipts (a receipt store over the write pool comes
  // with it) and the key routes. Without one the guard issues no tokens and keeps no receipts.
  void SetKeyStore(std::unique_ptr<ZAZAKeyStore> keys);
  ZAZAKeyStore* KeyStore() const { return keyStore_.get(); }
  ReceiptStore* Receipts() const { return receiptStore_.get(); }
  ApprovalManager& Approvals() { return *approvals_; }
  // Absent when known_cgps.json could not be loaded.
  TOFUStore* TOFU() const { return tofu_.get(); }
  db::Pool& DB() const { return *db_; }
  const audit::Logger& Logger() const { return logger_; }
  const GuardConfig& Config() const { return cfg_; }
  audit::AuditEngine* Audit() const { return audit_.get(); }

  // The ZAZA initialize (params: the raw "params" text; the "Authorization" and
  // "X-ZAZA-Identity" headers, "" when absent; holder: the caller's address, which the session
  // the guard keeps for it counts against). Errors: "zaza: parse initialize params: …",
  // "zaza: issue capability token: …".
  base::Result<InitializeOutcome> HandleInitialize(const base::Context& ctx, std::string_view params,
                                                   std::string_view authorization, std::string_view identity,
                                                   SessionHolder holder = {});
  // A capability token with the policy's mode of each tool: 900 s when any needs approval,
  // else 3600 s. "key store not configured" without a key.
  // rulesetClaim (when not empty) goes into the token, so its calls are governed by that ruleset.
  // tier: the accountability tier the caller reached, carried in the token.
  // identity: the claims that name the signed-in person or trusted gateway it is minted for
  // (IdentityClaims), none for an anonymous caller.
  base::Result<std::string> IssueCapabilityToken(std::string_view serverID, std::string_view rulesetID,
                                                 const std::vector<std::string>& tools,
                                                 std::string_view rulesetClaim = {}, int64_t tier = 0,
                                                 const boost::json::object& identity = {},
                                                 std::string_view jti = {}) const;
  // The same with modes already worked out (the capabilities route of the sign-in server).
  // jti: the token's id when already chosen (a new one when empty).
  base::Result<std::string> IssueCapabilityTokenWithModes(const std::map<std::string, std::string>& modes,
                                                          std::string_view rulesetClaim = {}, int64_t tier = 0,
                                                          const boost::json::object& identity = {},
                                                          std::string_view jti = {}) const;
  // The policy's mode of one of the upstream's tools under a ruleset.
  std::string ToolMode(std::string_view rulesetID, std::string_view tool) const;
  // The ruleset a token's caller is governed by: its own ruleset claim, else the guard's.
  std::string RulesetFor(const ZAZAClaims* claims) const;
  // A token the guard's key signed with a valid "exp" whose audience names this guard (its
  // public base URL and its server id): capability and access tokens alike. The key may be
  // shared by several guards of one user; the audience keeps their tokens apart.
  base::Result<ZAZAClaims> ValidateCapabilityToken(std::string_view token) const;
  // ValidateCapabilityToken, and the tier the token carries reaches the guard's minimum.
  base::Result<ZAZAClaims> AcceptedToken(std::string_view token) const;
  // The ZAZA session of an "Authorization" header whose bearer token AcceptedToken takes
  // (session id = "jti", the token's tier); nullopt otherwise.
  std::optional<ZAZASession> SessionFor(std::string_view authorization) const;
  // What every token of this guard carries as "aud": the public base URL and the server id.
  const std::vector<std::string>& Audience() const { return audience_; }
  // Who makes a request, for the upstream sessions it may name and the calls it may cancel or
  // answer: its client address and who its credential names (a valid token of this guard: the
  // person it was minted for, or an anonymous caller's own capability session; another
  // credential, a token of this guard that has expired or is not valid yet among them: its
  // text, the scheme in any case and the spacing ignored).
  std::string CallerKey(const http::Request& req) const;
  // A caller that names no upstream session of its own: where the guard keeps one for it (a
  // signed-in person: "person\n" + IdentityOf; another caller with a valid token of this guard:
  // "zaza\n" + its capability session, ending with the token; "" for an anonymous caller) and
  // what it counts against (SessionHolderOf).
  SessionlessCaller SessionlessFor(const http::Request& req) const;
  // The client's address (its /64 for IPv6) and whether a valid token signs it in (tier 1+).
  SessionHolder SessionHolderOf(const http::Request& req) const;
  // Whose a cached result is (ResultCachePort): the person or trusted gateway the caller's token
  // names and where the call went (scope, Upstream::ResultScope: the guard's own record of the
  // session, never its upstream id); "" for a caller the guard cannot tell apart from others (no
  // token, or an anonymous one) or a call with no scope, which the cache never answers. A
  // session's results die with its record: a record that ended is never named again.
  static std::string ResultOwner(const std::optional<ZAZASession>& session, std::string_view scope);
  // Whether the caller is signed in: its bearer token names a person or a trusted gateway.
  // Such callers may take the places kept in reserve (calls here, connections in the server).
  bool SignedIn(const http::Request& req) const;
  // "localhost:<port>", the issuer and audience of capability tokens.
  std::string Issuer() const;
  // The names of the upstream's tools (one tools/list, within the session where placed says);
  // empty when that fails.
  std::vector<std::string> fetchUpstreamToolNames(const base::Context& ctx, const Placement& placed);
  // The same for the caller of a request, within its own session or the one kept for it.
  std::vector<std::string> UpstreamToolNamesFor(const http::Request& req);

  // Ends the upstream sessions held for callers (a few seconds at most), stops the limiter's
  // eviction task, then writes the queued audit entries and closes the spill file. Runs once;
  // later calls do nothing.
  void Shutdown();

  const std::string& ServerID() const { return serverID_; }
  const std::string& RulesetID() const { return rulesetID_; }

  // One audit entry ("guard-inbound", "inbound"), queued without waiting; none without an
  // audit engine.
  void AuditToolCall(std::string_view tool, std::string_view args, std::string_view sessionId,
                     std::string_view decision, std::string_view reason);

 private:
  GuardEngine() = default;
  void handleToolsList(http::ResponseWriter& w, http::Request& req, const boost::json::value& id);
  void handleToolsCall(http::ResponseWriter& w, http::Request& req, const boost::json::value& id,
                       const boost::json::value* params);
  void writeUpstreamReply(http::ResponseWriter& w, const std::string& bytes);
  void handleInitialize(http::ResponseWriter& w, http::Request& req, const boost::json::value& id);
  // The upstream reply with the receipt's "_zaza" member, members sorted; the bytes unchanged
  // without a receipt or when they are no JSON object.
  void writeReceiptedReply(http::ResponseWriter& w, const std::string& bytes, const std::optional<Receipt>& receipt);
  std::optional<Receipt> issueReceiptIfZAZA(const base::Context& ctx, const std::optional<ZAZASession>& session,
                                            std::string_view tool, std::string_view args, std::string_view decision,
                                            std::string_view decidedBy = {},
                                            std::optional<std::string> decidedAt = std::nullopt,
                                            std::string_view approvalRequestID = {}, bool detailed = false);
  // Whether an "Authorization" value carries a token the guard's key signed, in any spelling
  // (never passed on).
  bool isGuardToken(std::string_view authorization) const;
  // The claims of a token the guard's key signed for this guard (its audience) whose "exp" has
  // not passed and whose "nbf" (when present) has; nullopt for any other text.
  std::optional<ZAZAClaims> signedClaims(std::string_view token) const;
  // An upstream's word that the session a caller named is unknown goes back as "not found" (its
  // 404 as it came), so the caller knows to start a new one; true when it was written.
  bool passSessionNotFound(http::ResponseWriter& w, const http::Request& req, const UpstreamReply& reply);
  // An upstream's rate limit goes to the caller it struck, 429 with its "Retry-After"; true when
  // it was written.
  bool passRateLimit(http::ResponseWriter& w, const UpstreamReply& reply, const boost::json::value& id);
  // The person or trusted gateway a signed-in caller's token names; "" for any other caller.
  std::string signedInAccount(const http::Request& req) const;
  // At a minimum tier above 0, a caller without a guard token is sent to sign in (401).
  bool requiresSignIn(const http::Request& req, const boost::json::object* message) const;
  // Where a request of a caller that names no session goes; nullopt once a refusal (past the
  // bounds) has been answered.
  std::optional<Placement> placeFor(http::ResponseWriter& w, const http::Request& req, const boost::json::value& id);

  GuardConfig cfg_;
  std::string serverID_;
  std::string rulesetID_;
  std::vector<std::string> audience_;
  std::unique_ptr<policy::PolicyEngine> policy_;
  std::unique_ptr<audit::AuditEngine> audit_;
  base::CancelFunc stopAudit_;
  std::unique_ptr<RateLimiter> limiter_;
  std::unique_ptr<RateLimiter> routeLimiter_;
  std::optional<IPFilter> ipFilter_;
  std::optional<HostCheck> hostCheck_;
  std::unique_ptr<SchemaCachePort> schemaCache_;
  std::unique_ptr<ResultCachePort> resultCache_;
  std::unique_ptr<Upstream> upstream_;
  std::unique_ptr<CallPlaces> calls_;
  audit::Logger logger_;
  db::Pool* db_ = nullptr;
  std::unique_ptr<ZAZAKeyStore> keyStore_;
  std::unique_ptr<ReceiptStore> receiptStore_;
  std::unique_ptr<ApprovalManager> approvals_;
  std::unique_ptr<TOFUStore> tofu_;
  bool shutDown_ = false;
};

}  // namespace corvd::guard
