#include "guard/engine.hpp"

#include <filesystem>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/queries_guard.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "guard/identity_claims.hpp"
#include "guard/oauth_resource.hpp"
#include "guard/raw_json.hpp"
#include "guard/relay_request.hpp"
#include "guard/serving.hpp"

namespace corvd::guard {

namespace {

constexpr std::size_t kMaxBody = kMaxRequestBody;
constexpr std::size_t kAuditQueue = 10000;
constexpr std::chrono::milliseconds kEndAllBudget{3000};

std::string IPRulesJSON(const GuardConfig& cfg) {
  boost::json::object o;
  boost::json::array allow, deny;
  for (const auto& a : cfg.AllowCIDRs) allow.emplace_back(a);
  for (const auto& d : cfg.DenyCIDRs) deny.emplace_back(d);
  o["allow"] = std::move(allow);
  o["deny"] = std::move(deny);
  return base::json::Marshal(o);
}

}  // namespace

std::string GuardServerID(std::string_view upstreamURL) {
  return base::UUIDv5(base::kNamespaceURL, "guard:" + std::string(upstreamURL));
}

std::string GuardServerName(std::string_view upstreamURL) {
  auto sep = upstreamURL.find("://");
  if (sep != std::string_view::npos) {
    std::string_view rest = upstreamURL.substr(sep + 3);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (!host.empty()) return "guard:" + std::string(host);
  }
  return "guard:" + std::string(upstreamURL);
}

base::Result<std::unique_ptr<GuardEngine>> GuardEngine::New(db::Pool& write, const audit::Logger& logger,
                                                            const GuardConfig& cfg) {
  auto ctx = base::Context::Background();
  std::unique_ptr<GuardEngine> e(new GuardEngine());
  e->cfg_ = cfg;
  e->logger_ = logger ? logger : audit::NewJSONLogger();
  e->serverID_ = GuardServerID(cfg.UpstreamURL);
  e->audience_ = {cfg.PublicBaseURL.empty() ? "http://" + e->Issuer() : cfg.PublicBaseURL, e->serverID_};
  std::string name = GuardServerName(cfg.UpstreamURL);

  db::InsertServerParams row;
  row.id = e->serverID_;
  row.name = name;
  row.client = "guard";
  row.transport = "http";
  row.url = db::NullString::Of(cfg.UpstreamURL);
  row.conn_status = "connected";
  row.route_status = "proxied";
  if (auto st = db::ServerQueries(write).InsertServer(ctx, row); !st)
    return base::WrapFail("guard: insert server", st.error());
  if (auto st = db::GuardQueries(write).SetGuardServerType(ctx, cfg.UpstreamURL, name, e->serverID_); !st)
    return base::WrapFail("guard: set server_type", st.error());

  if (!cfg.DefaultRulesetID.empty()) {
    // A ruleset that does not exist would govern every caller with the policy's fallbacks.
    auto rs = db::RulesetQueries(write).GetRuleset(ctx, cfg.DefaultRulesetID);
    if (!rs) return base::Fail("guard: default ruleset \"" + cfg.DefaultRulesetID + "\": not found");
    e->rulesetID_ = rs->id;
  } else if (auto rs = db::RulesetQueries(write).GetDefaultRuleset(ctx)) {
    e->rulesetID_ = rs->id;
  }

  // Tool modes are read once: changes made later take effect at the guard's next start.
  e->policy_ = std::make_unique<policy::PolicyEngine>();
  auto warn = [&](std::string_view msg, const base::Error& err) {
    e->logger_(audit::Level::Warn, msg, {{"error", err.Message()}});
  };
  if (auto st = e->policy_->LoadFromDB(ctx, write); !st) warn("guard: policy load (non-fatal)", st.error());
  if (auto st = e->policy_->LoadRulesetsFromDB(ctx, write); !st) warn("guard: ruleset load (non-fatal)", st.error());
  if (auto st = e->policy_->LoadToolOverridesFromDB(ctx, write); !st)
    warn("guard: tool overrides load (non-fatal)", st.error());

  audit::Logger auditLog = [base = e->logger_](audit::Level l, std::string_view msg, const audit::Attrs& attrs) {
    audit::Attrs all = attrs;
    all.emplace_back("component", "audit");
    base(l, msg, all);
  };
  std::string spill = (std::filesystem::path(cfg.DataDir) / "guard-audit-spill.jsonl").string();
  if (auto a = audit::NewAuditEngine(&write, spill, kAuditQueue, auditLog)) {
    e->audit_ = std::move(*a);
    auto [actx, cancel] = base::WithCancel(base::Context::Background());
    e->stopAudit_ = cancel;
    e->audit_->Start(actx);
  } else {
    warn("guard: audit engine init (non-fatal)", a.error());
  }

  e->limiter_ = std::make_unique<RateLimiter>(cfg.ReqPerMin, cfg.Burst);
  e->routeLimiter_ = std::make_unique<RateLimiter>(cfg.ReqPerMin, cfg.Burst);
  auto filter = IPFilter::New(cfg.AllowCIDRs, cfg.DenyCIDRs);
  if (!filter) return base::WrapFail("guard: ip filter", filter.error());
  e->ipFilter_ = std::move(*filter);
  e->hostCheck_.emplace(cfg.PublicBaseURL.empty() ? "http://localhost" : cfg.PublicBaseURL, cfg.AllowedHosts,
                        cfg.AllowedOrigins);

  std::string configID = base::UUIDv5(base::kNamespaceURL, "guard_config:" + e->serverID_);
  (void)db::GuardQueries(write).UpsertGuardConfig(ctx, configID, e->serverID_, cfg.UpstreamURL, cfg.ListenPort,
                                                  cfg.ReqPerMin, cfg.Burst, IPRulesJSON(cfg));

  // Without a store the initialize skips its trust-on-first-use step.
  if (!cfg.DataDir.empty()) {
    auto tofu = TOFUStore::New((std::filesystem::path(cfg.DataDir) / "known_cgps.json").string());
    if (tofu)
      e->tofu_ = std::move(*tofu);
    else
      warn("guard: tofu store load (non-fatal)", tofu.error());
  }
  e->db_ = &write;
  e->approvals_ = std::make_unique<ApprovalManager>(cfg.ApprovalTimeout);

  e->schemaCache_ = std::make_unique<NoopSchemaCache>();
  e->resultCache_ = std::make_unique<NoopResultCache>();
  e->upstream_ = std::make_unique<Upstream>(cfg.UpstreamURL, cfg.Sessions);
  e->calls_ = std::make_unique<CallPlaces>(cfg.MaxCalls, cfg.ReservedCalls);
  // The guard's own tokens are for the guard: forwarding one would hand it to the upstream.
  e->upstream_->SetDropAuthorization([raw = e.get()](std::string_view auth) { return raw->isGuardToken(auth); });
  return e;
}

GuardEngine::~GuardEngine() {
  Shutdown();
}

void GuardEngine::SetKeyStore(std::unique_ptr<ZAZAKeyStore> keys) {
  receiptStore_.reset();
  keyStore_ = std::move(keys);
  if (keyStore_) receiptStore_ = std::make_unique<ReceiptStore>(*db_, *keyStore_);
}

void GuardEngine::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  // The sessions held for callers could never be named again: the upstream need not keep them.
  if (upstream_) upstream_->EndAll(kEndAllBudget);
  if (limiter_) limiter_->Stop();
  if (routeLimiter_) routeLimiter_->Stop();
  if (audit_) {
    stopAudit_();
    if (auto st = audit_->Close(); !st)
      logger_(audit::Level::Warn, "guard: close audit spill file", {{"error", st.error().Message()}});
  }
}

void GuardEngine::AuditToolCall(std::string_view tool, std::string_view args, std::string_view sessionId,
                                std::string_view decision, std::string_view reason) {
  if (!audit_) return;
  audit::AuditEntry entry;
  entry.ID = base::NewUUIDv4();
  entry.ServerID = serverID_;
  entry.ToolName = tool;
  entry.Arguments = args;
  entry.Decision = decision;
  entry.DenyReason = reason;
  entry.SessionID = sessionId;
  entry.AccessMode = "guard-inbound";
  entry.Direction = "inbound";
  audit_->LogAsync(std::move(entry));
}

bool GuardEngine::AdmitRoute(http::ResponseWriter& w, const http::Request& req) {
  const std::string& remote = req.RemoteAddr();
  auto refuse = [&](int status, std::string_view code, std::string_view description) {
    w.Header().Set("Content-Type", "application/json");
    if (status == 429) w.Header().Set("Retry-After", "60");
    w.WriteHeader(status);
    (void)w.Write(base::json::MarshalLine(boost::json::object{{"error", code}, {"error_description", description}}));
    return false;
  };
  if (!ipFilter_->Allow(remote)) return refuse(403, "access_denied", "IP address denied");
  if (!routeLimiter_->Allow(RateKeyOf(remote))) {
    AuditToolCall("rate_limited", "", "", "DENY", "rate_limit_exceeded");
    return refuse(429, "slow_down", "rate limit exceeded");
  }
  return true;
}

bool GuardEngine::AdmitHostAndOrigin(http::ResponseWriter& w, const http::Request& req) const {
  const auto verdict = hostCheck_->Check(req);
  if (verdict == HostCheck::Verdict::Ok) return true;
  // A request under another name is no client of this guard's: nothing more on its connection.
  w.Header().Set("Connection", "close");
  switch (verdict) {
    case HostCheck::Verdict::Ok:
      return true;
    case HostCheck::Verdict::BadRequest:
      WriteJSONRPCError(w, 400, nullptr, -32600, "Corvendal Guard: more than one Host header");
      return false;
    case HostCheck::Verdict::Forbidden:
      break;
  }
  auto origin = req.headers.Get("Origin");
  bool originRefused = !origin.empty() && !hostCheck_->AllowOrigin(origin);
  WriteJSONRPCError(
      w, 403, nullptr, kCodeForbidden,
      originRefused ? "Corvendal Guard: cross-origin request not allowed" : "Corvendal Guard: Host not allowed");
  return false;
}

void GuardEngine::ServeHTTP(http::ResponseWriter& w, http::Request& req) {
  // A page that made its own name resolve here (DNS rebinding) still names itself in Host and
  // Origin: such a request is refused before anything else is done for it.
  if (!AdmitHostAndOrigin(w, req)) return;
  const std::string& remote = req.RemoteAddr();
  if (!ipFilter_->Allow(remote)) {
    WriteJSONRPCError(w, 403, nullptr, kCodeIPDenied, "Corvendal Guard: IP address denied");
    return;
  }
  if (!limiter_->Allow(RateKeyOf(remote))) {
    AuditToolCall("rate_limited", "", "", "DENY", "rate_limit_exceeded");
    w.Header().Set("Retry-After", "60");
    WriteJSONRPCError(w, 429, nullptr, kCodeRateLimited, "Corvendal Guard: rate limit exceeded");
    return;
  }
  // Only the upstream URL's own path is reachable: a path that climbs out of it (".." plain or
  // escaped) or could be read as one that does is no path of the guard's.
  if (!upstream_->TargetPath(req.rawPath.empty() ? std::string_view(req.path) : std::string_view(req.rawPath))) {
    WriteJSONRPCError(w, 404, nullptr, kCodeUpstream, kPathNotFound);
    return;
  }
  // One session per request: the guard and the upstream could each read another of two.
  if (req.headers.Values("Mcp-Session-Id").size() > 1) {
    WriteJSONRPCError(w, 400, nullptr, -32600, "Corvendal Guard: more than one Mcp-Session-Id header");
    return;
  }
  // A session is named only by the caller that opened it through the guard, or was handed it;
  // one the guard keeps for a caller is nobody's to name. Any other is answered as the upstream
  // answers a session it does not know.
  const std::string caller = CallerKey(req);
  if (req.headers.Has("Mcp-Session-Id") && !upstream_->IsCallersSession(req.headers.Get("Mcp-Session-Id"), caller)) {
    WriteJSONRPCError(w, 404, nullptr, kCodeUpstream, "Session not found");
    return;
  }

  // Every call holds a worker and descriptors until its reply is out: past the bound the
  // caller is told to come back, and signed-in callers keep places anonymous ones cannot take.
  // An event stream (a GET) lasts as long as its caller holds it: it takes a stream's place,
  // never a call's, within its holder's share.
  CallPlaces::Place place;
  if (req.method == "GET") {
    const SessionHolder holder = SessionHolderOf(req);
    place = calls_->TakeStream(
        holder.account.empty() ? "address\n" + AddressBucket(holder.address) : "account\n" + holder.account,
        SignedIn(req));
  } else {
    place = calls_->Take(false);
    // The token is checked only when it matters; the reserve is shared by account.
    if (!place) {
      if (std::string account = signedInAccount(req); !account.empty()) place = calls_->Take(true, account);
    }
  }
  if (!place) {
    w.Header().Set("Retry-After", "5");
    WriteJSONRPCError(w, 503, nullptr, kCodeBusy, req.method == "GET" ? kTooManyStreams : kTooManyCalls);
    return;
  }

  // Only a POST carries a caller's message. Any other request (a GET that opens a stream, a
  // DELETE that ends a session) goes up without a body, within the caller's own session or
  // none: never within one the guard keeps for a caller, whose stream and whose end are not a
  // single client's to take, and never read as a message, whatever its body says.
  if (req.method != "POST") {
    if (requiresSignIn(req, nullptr)) return WriteSignInChallenge(w, cfg_.PublicBaseURL);
    upstream_->Proxy(w, req, std::string(), Relay{.caller = caller, .holder = SessionHolderOf(req)});
    return;
  }

  // At most 1 MiB is read. A longer body is cut there, and a JSON-RPC message cut short is not
  // JSON: it is answered as such and never forwarded.
  bool cut = false;
  if (auto st = req.LoadBody(kMaxBody); !st) {
    if (!http::IsBodyTooLarge(st.error())) {
      WriteJSONRPCError(w, 400, nullptr, -32700, "read error");
      return;
    }
    cut = true;
  }
  const std::string& body = req.Body();
  if (cut) {
    WriteJSONRPCError(w, 400, nullptr, -32700, "Parse error");
    return;
  }

  if (body.empty()) {
    if (requiresSignIn(req, nullptr)) return WriteSignInChallenge(w, cfg_.PublicBaseURL);
    upstream_->Proxy(w, req, body, Relay{.caller = caller, .holder = SessionHolderOf(req)});
    return;
  }
  auto parsed = base::json::Parse(body, {.maxBytes = kMaxBody + 1, .maxDepth = 128});
  if (!parsed) {
    WriteJSONRPCError(w, 400, nullptr, -32700, "Parse error");
    return;
  }
  const auto* obj = parsed->if_object();
  const boost::json::value* method = obj ? obj->if_contains("method") : nullptr;
  if (!obj || (method && !method->is_string())) {
    WriteJSONRPCError(w, 400, nullptr, -32600, "Invalid Request");
    return;
  }
  // One id only: the guard and the upstream would each read another of two.
  if (auto shape = ShapeOf(body); !shape || shape->repeatedID) {
    WriteJSONRPCError(w, 400, nullptr, -32600, "Invalid Request");
    return;
  }
  if (requiresSignIn(req, obj)) return WriteSignInChallenge(w, cfg_.PublicBaseURL);
  boost::json::value id = nullptr;
  const boost::json::value* idValue = obj->if_contains("id");
  if (idValue) id = *idValue;
  if (method) {
    std::string_view m = method->as_string();
    if (m == "initialize") return handleInitialize(w, req, id);
    if (m == "tools/call") return handleToolsCall(w, req, id, obj->if_contains("params"));
    if (m == "tools/list") return handleToolsList(w, req, id);
  }
  if (req.headers.Has("Mcp-Session-Id")) {
    upstream_->Proxy(w, req, body, Relay{.caller = caller, .holder = SessionHolderOf(req)});
    return;
  }
  // A message of a caller without a session of its own goes within the one the guard keeps for
  // it. A request opens it when there is none (an anonymous caller's is handed to it); a
  // notice or an answer has nothing to reach where it holds none.
  std::optional<Placement> placed;
  if (method && idValue) {
    placed = placeFor(w, req, id);
    if (!placed) return;
  } else {
    placed = upstream_->Held(SessionlessFor(req));
    if (!placed) {
      w.WriteHeader(202);
      return;
    }
  }
  upstream_->Proxy(w, req, body, Relay{.caller = caller, .holder = SessionHolderOf(req), .placed = &*placed});
}

std::optional<Placement> GuardEngine::placeFor(http::ResponseWriter& w, const http::Request& req,
                                               const boost::json::value& id) {
  auto placed = upstream_->Place(req.Context(), SessionlessFor(req), CallerKey(req));
  if (!placed) {
    WriteSessionRefusal(w, placed.error(), id);
    return std::nullopt;
  }
  return std::move(*placed);
}

SessionHolder GuardEngine::SessionHolderOf(const http::Request& req) const {
  auto session = SessionFor(req.headers.Get("Authorization"));
  SessionHolder holder{.address = HostOf(req.RemoteAddr()), .signedIn = session && session->AccountabilityTier >= 1};
  if (holder.signedIn && session->Claims) holder.account = IdentityOf(*session->Claims);
  return holder;
}

SessionlessCaller GuardEngine::SessionlessFor(const http::Request& req) const {
  SessionlessCaller who;
  who.holder.address = HostOf(req.RemoteAddr());
  auto session = SessionFor(req.headers.Get("Authorization"));
  if (!session || !session->Claims) return who;
  who.holder.signedIn = session->AccountabilityTier >= 1;
  const ZAZAClaims& claims = *session->Claims;
  if (who.holder.signedIn) who.holder.account = IdentityOf(claims);
  // A person's every token and client is one caller; any other token is its capability session.
  if (std::string person = IdentityOf(claims); !person.empty() && ExtraText(claims, kGatewayClaim).empty()) {
    who.key = "person\n" + person;
    return who;
  }
  who.key = "zaza\n" + session->SessionID;
  who.endsAt = claims.ExpiresAt;
  return who;
}

bool GuardEngine::SignedIn(const http::Request& req) const {
  return !signedInAccount(req).empty();
}

std::string GuardEngine::signedInAccount(const http::Request& req) const {
  auto session = SessionFor(req.headers.Get("Authorization"));
  return session && session->Claims ? IdentityOf(*session->Claims) : std::string();
}

std::string GuardEngine::CallerKey(const http::Request& req) const {
  // The client's address and who its credential names: a caller that presents neither
  // another's address nor its credential cannot name that caller's calls.
  std::string key = HostOf(req.RemoteAddr());
  key += '\n';
  std::string_view auth = base::TrimSpace(req.headers.Get("Authorization"));
  if (auth.empty()) return key;
  if (auto token = BearerToken(auth)) {
    // A valid token of this guard names a person (the same after a refresh, whatever the
    // token's own id) or, for an anonymous caller, its own capability session. One that has
    // expired names no one: it is only a text.
    if (auto claims = signedClaims(*token)) {
      std::string who = IdentityOf(*claims);
      return key + (who.empty() ? "session\n" + claims->ID : "person\n" + who);
    }
    return key + "bearer " + std::string(*token);
  }
  // Another scheme: its name in any case, the spacing around the credentials taken off.
  auto space = auth.find_first_of(" \t");
  key += base::ToLower(auth.substr(0, space));
  if (space != std::string_view::npos) key += " " + std::string(base::TrimSpace(auth.substr(space)));
  return key;
}

bool GuardEngine::passSessionNotFound(http::ResponseWriter& w, const http::Request& req, const UpstreamReply& reply) {
  if (!reply.sessionUnknown || !req.headers.Has("Mcp-Session-Id")) return false;
  if (reply.status != 404) {
    WriteJSONRPCError(w, 404, nullptr, kCodeUpstream, "Session not found");
    return true;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(404);
  (void)w.Write(reply.body);
  return true;
}

bool GuardEngine::passRateLimit(http::ResponseWriter& w, const UpstreamReply& reply, const boost::json::value& id) {
  if (reply.status != 429) return false;
  w.Header().Set("Retry-After", reply.retryAfter.empty() ? std::string("60") : reply.retryAfter);
  std::string why = "Corvendal Guard: the upstream's rate limit was reached; try again later";
  if (std::string reason = RefusalReason(reply.body); !reason.empty()) why += ": " + reason;
  WriteJSONRPCError(w, 429, id, kCodeRateLimited, why);
  return true;
}

void GuardEngine::writeUpstreamReply(http::ResponseWriter& w, const std::string& bytes) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

void GuardEngine::handleToolsList(http::ResponseWriter& w, http::Request& req, const boost::json::value& id) {
  if (auto hash = req.headers.Get("X-CORVD-Schema-Hash"); !hash.empty()) {
    if (auto cached = schemaCache_->GetCached(serverID_); cached && cached->hash == hash) {
      w.WriteHeader(304);
      return;
    }
  }
  const auto session = SessionFor(req.headers.Get("Authorization"));
  const std::string ruleset = RulesetFor(session && session->Claims ? &*session->Claims : nullptr);
  std::optional<Placement> placed;
  if (!req.headers.Has("Mcp-Session-Id")) {
    placed = placeFor(w, req, id);
    if (!placed) return;
  }
  auto called =
      upstream_->Call(req.Context(), req.Body(), req.headers, id, CallerKey(req), nullptr, placed ? &*placed : nullptr);
  if (!called) {
    logger_(audit::Level::Error, "guard: tools/list upstream error", {{"error", called.error().Message()}});
    WriteJSONRPCError(w, 502, nullptr, kCodeUpstream, "upstream error: " + called.error().Message());
    return;
  }
  if (passSessionNotFound(w, req, *called)) return;
  if (!called->handedSession.empty()) w.Header().Set("Mcp-Session-Id", called->handedSession);
  if (passRateLimit(w, *called, id)) return;
  const std::string* reply = &called->body;
  auto parsed = base::json::Parse(*reply, {.maxBytes = kMaxUpstreamReply + 1, .maxDepth = 128});
  const boost::json::object* obj = parsed ? parsed->if_object() : nullptr;
  const boost::json::value* err = obj ? obj->if_contains("error") : nullptr;
  std::optional<std::string_view> toolsText;
  bool readable = obj && !(err && !err->is_null());
  if (readable) {
    if (const auto* result = obj->if_contains("result"); result && !result->is_null()) {
      if (!result->is_object()) readable = false;
      const auto* tools = result->is_object() ? result->as_object().if_contains("tools") : nullptr;
      if (tools && !tools->is_null()) {
        if (!tools->is_array()) readable = false;
        if (auto rawResult = RawMember(*reply, "result")) toolsText = RawMember(*rawResult, "tools");
      }
    }
  }
  if (!readable) {
    writeUpstreamReply(w, *reply);
    return;
  }
  std::string out = "{\"id\":";
  auto rawID = RawMember(*reply, "id");
  out += rawID ? std::string(*rawID) : "null";
  out += ",\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[";
  bool first = true;
  if (toolsText) {
    auto elements = RawElements(*toolsText);
    const auto& tools = obj->at("result").as_object().at("tools").as_array();
    for (std::size_t i = 0; elements && i < elements->size() && i < tools.size(); ++i) {
      const auto* to = tools[i].if_object();
      const auto* name = to ? to->if_contains("name") : nullptr;
      if (name && name->is_string() && policy_->GetToolMode(ruleset, serverID_, name->as_string()) == "disabled")
        continue;
      if (!first) out += ',';
      first = false;
      out += (*elements)[i];
    }
  }
  out += "]}}\n";
  writeUpstreamReply(w, out);
}

}  // namespace corvd::guard
