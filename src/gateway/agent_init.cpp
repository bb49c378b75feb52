// Setting up a shim's agent session on "initialize": its own upstream connection, the
// in-process session with the proxy server, the ruleset of the client's working folder and the
// organisation checks that may refuse it.
#include <boost/json.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_clients.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_team.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/gateway.hpp"
#include "oauth/manager.hpp"
#include "policy/resolver.hpp"
#include "secrets/store.hpp"

namespace corvd::gateway {

namespace json = boost::json;

namespace {

constexpr std::string_view kRequiredMissing = "__required_missing__";
constexpr std::string_view kRequiredMissingMessage =
    "corvd: required ruleset not found. The .corvd binding for this project points to a deleted ruleset. Run "
    "`corvd project load` to re-bind.";

std::size_t InProcessQueueSize() {
  return 100;
}

}  // namespace

base::Result<std::shared_ptr<AgentSession>> AgentHandler::initializeAgentSession(
    const base::Context& ctx, const std::string& sessionId, const std::string& serverId, const std::string& pwd,
    const std::string& execSessionHeader, const std::string& agentDepthHeader, ServerConfig cfg,
    const std::shared_ptr<mcp::Server>& proxy) {
  (void)agentDepthHeader;  // read by the capability-token fetch of team sessions
  // 1. An older session of this shim goes first (with the proxy server it was registered on).
  if (auto old = agents_.remove(sessionId)) {
    if (auto oldProxy = old->proxy.lock()) oldProxy->UnregisterSession(ctx, old->session->SessionId());
    if (old->upConn) {
      if (auto st = old->upConn->Close(); !st)
        base::log::Record(base::log::Level::Warn, "agent: close old upstream conn",
                          {{"error", json::value(st.error().Message())}});
    }
  }

  // 2-3. Credentials: vault references in the environment and the headers, the OAuth token.
  if (auto* store = gw_.SecretStore()) {
    auto env = store->EnrichEnv(ctx, cfg.Env);
    cfg.Env = std::move(env.env);
    for (const auto& name : env.unresolved) {
      base::log::Record(base::log::Level::Warn, "agent: vault secret not found \u2014 using empty string",
                        {{"serverID", json::value(serverId)}, {"secretName", json::value(name)}});
    }
    if (!cfg.Headers.empty()) {
      auto headers = store->EnrichEnv(ctx, cfg.Headers);
      cfg.Headers = std::move(headers.env);
      for (const auto& name : headers.unresolved) {
        base::log::Record(base::log::Level::Warn, "agent: vault secret not found for header \u2014 using empty string",
                          {{"serverID", json::value(serverId)}, {"secretName", json::value(name)}});
      }
    }
  }
  if (auto* oauth = gw_.OAuthMgr()) {
    if (auto refresher = oauth->GetRefresher(serverId, "")) cfg.OAuthTokenProvider = std::move(refresher);
  }

  // 4. The session's own upstream connection, within the server's cap.
  UpstreamLease lease = gw_.UpstreamLimit().TryAcquire(serverId);
  if (!lease) return base::Fail(UpstreamLimitMessage(serverId, gw_.UpstreamLimit().Cap()));
  auto conn = ConnectUpstream(ctx, gw_.Version(), gw_.DBWrite(), gw_.CGPKeyStore(), cfg, gw_.upstreamStreamNotice(cfg));
  if (!conn) return base::WrapFail("connect upstream", conn.error());
  std::shared_ptr<UpstreamConn> upConn = std::move(*conn);
  upConn->Lease = std::move(lease);

  // 5-6. The in-process session; its register hook leaves the connection to this path.
  const base::Context regCtx = WithAgentSession(ctx);
  auto inproc = std::make_shared<mcp::InProcessSession>(sessionId, InProcessQueueSize());
  if (auto st = proxy->RegisterSession(regCtx, inproc); !st) {
    inproc = std::make_shared<mcp::InProcessSession>(sessionId + "-a", InProcessQueueSize());
    if (auto again = proxy->RegisterSession(regCtx, inproc); !again) {
      (void)upConn->Close();
      return base::WrapFail("register session", again.error());
    }
  }
  const std::string registeredId = inproc->SessionId();
  gw_.Sessions().Store(registeredId, upConn);
  auto undo = [&] {
    proxy->UnregisterSession(ctx, registeredId);
    (void)upConn->Close();
  };

  // 7. The client's restart flag: it has reconnected.
  if (gw_.DBWrite() && !cfg.Client.empty()) {
    tasks_.Go([db = gw_.DBWrite(), client = cfg.Client] {
      (void)db::ClientQueries(*db).ClearClientRestartFlag(base::Context::Background(), client);
    });
  }

  // 8-10. The ruleset, and the organisation's checks on it.
  std::string rulesetId;
  if (auto* resolver = gw_.Resolver()) rulesetId = resolver->Resolve(pwd, cfg.Client);
  if (rulesetId == kRequiredMissing) {
    undo();
    return base::Fail(std::string(kRequiredMissingMessage));
  }
  if (!rulesetId.empty() && gw_.DBWrite()) {
    if (auto st = checkWhitelistEnforcement(ctx, serverId, rulesetId); !st) {
      undo();
      return std::unexpected(st.error());
    }
  }
  // The team version policy applies to servers of an organisation (OrgSubdomain), which no
  // configuration carries yet; it joins with the team ruleset synchronisation.

  // 11. The session.
  auto session = std::make_shared<AgentSession>();
  session->upConn = upConn;
  session->session = inproc;
  session->rulesetID = rulesetId;
  session->proxy = proxy;
  session->serverID = serverId;
  session->SetPwd(pwd);
  if (!execSessionHeader.empty() && gw_.ExecSessions.Get(execSessionHeader)) session->execSessionID = execSessionHeader;
  // 12. Capability tokens come from the organisation of a team server (OrgSubdomain); without
  // one the session runs on its local ruleset.

  // 13. Publish it; a ping entry of this shim is now covered by the session. A shim that
  // pinged keeps the session alive with heartbeats from now on.
  if (agents_.deletePing(sessionId)) session->heartbeats.store(true);
  agents_.store(sessionId, session);

  // 14-15. The project's last-seen time, and the first sight of a working folder.
  if (!pwd.empty() && gw_.Database()) {
    tasks_.Go([db = &gw_.Database()->Write(), pwd] {
      (void)db::ProjectQueries(*db).UpdateProjectPathLastSeen(base::Context::Background(), pwd);
    });
  }
  if (!pwd.empty() && gw_.Resolver() && gw_.Resolver()->CheckAndMarkDetected(pwd)) {
    if (auto detect = gw_.ProjectDetector()) {
      tasks_.Go([detect, pwd, client = cfg.Client, serverId] { detect(pwd, client, serverId); });
    }
  }

  // 16. The client is connected.
  if (!cfg.Client.empty()) gw_.sendHub("client.connected", json::object{{"client", cfg.Client}});

  // 17.
  base::log::Record(base::log::Level::Info, "agent: session initialized",
                    {{"serverID", json::value(serverId)},
                     {"agentSession", json::value(sessionId)},
                     {"inProcessSession", json::value(registeredId)}});
  return session;
}

base::Status AgentHandler::checkWhitelistEnforcement(const base::Context& ctx, std::string_view serverId,
                                                     std::string_view rulesetId) {
  db::DBTX* dbw = gw_.DBWrite();
  if (!dbw) return base::Ok();
  auto orgRow = db::TeamQueries(*dbw).GetTeamRulesetOrg(ctx, rulesetId);
  if (!orgRow) return base::Ok();
  std::string org = std::move(*orgRow);
  auto tokens = db::TeamQueries(*dbw).ListTeamTokens(ctx);
  if (!tokens) {
    base::log::Record(base::log::Level::Warn, "whitelist-enforcement: failed to query team_tokens",
                      {{"err", json::value(tokens.error().Message())}});
    return base::Ok();
  }
  const db::TeamToken* row = nullptr;
  if (*tokens) {
    for (const auto& t : **tokens)
      if (t.org_subdomain == org) {
        row = &t;
        break;
      }
  }
  if (!row || row->whitelist_enforcement != 1) return base::Ok();
  auto present = db::IsServerInCatalog(ctx, *dbw, org, serverId);
  if (!present) {
    base::log::Record(base::log::Level::Warn, "whitelist-enforcement: failed to check catalog",
                      {{"err", json::value(present.error().Message())},
                       {"org", json::value(org)},
                       {"serverID", json::value(serverId)}});
    return base::Ok();
  }
  if (*present) return base::Ok();
  base::log::Record(
      base::log::Level::Info, "whitelist-enforcement: rejected shim connection \u2014 server not in team catalog",
      {{"org", json::value(org)}, {"serverID", json::value(serverId)}, {"rulesetID", json::value(rulesetId)}});
  return base::Fail(fmt::format("server {} is not in the {} team catalog (whitelist enforcement is active)",
                                base::Quote(serverId), org));
}

void AgentHandler::refreshZAZATokenIfNeeded(const std::shared_ptr<AgentSession>& session) {
  // Only a session that holds an organisation's capability token refreshes it, within the last
  // 300 s before it expires. Tokens come from the team token manager, which is given to the
  // gateway with team capability tokens; until then no session holds one.
  if (!session->Capabilities() || session->zazaOrgSubdomain.empty()) return;
  if (session->TokenExpiry() - std::chrono::system_clock::now() > std::chrono::seconds(300)) return;
}

}  // namespace corvd::gateway
