// Setting up a shim's agent session on "initialize": its own upstream connection, the
// in-process session with the proxy server, the ruleset of the client's working folder and the
// organisation checks that may refuse it.
#include <boost/json.hpp>
#include <charconv>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/pool.hpp"
#include "db/queries_clients.hpp"
#include "db/queries_project_bindings.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_team.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/conn_states.hpp"
#include "gateway/project_watch.hpp"
#include "gateway/session_upstreams.hpp"
#include "gateway/sinks.hpp"
#include "gateway/team_lookup.hpp"
#include "policy/resolver.hpp"
#include "team/version_policy.hpp"
#include "team/zaza_tokens.hpp"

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

base::TimePoint ExpiryOf(const team::ZAZACapClaims& c) {
  return base::TimePoint(std::chrono::seconds(c.ExpiresAt.value_or(0)));
}

}  // namespace

base::Result<std::shared_ptr<AgentSession>> AgentHandler::initializeAgentSession(
    const base::Context& ctx, const std::string& sessionId, const std::string& serverId, const std::string& pwd,
    const std::string& execSessionHeader, const std::string& agentDepthHeader, ServerConfig cfg,
    const std::shared_ptr<mcp::Server>& proxy) {
  // 1. An older session of this shim goes first (with the proxy server it was registered on).
  if (auto old = agents_.remove(sessionId)) {
    if (auto oldProxy = old->proxy.lock()) oldProxy->UnregisterSession(ctx, old->session->SessionId());
    if (old->upConn) {
      if (auto st = old->upConn->Close(); !st)
        base::log::Record(base::log::Level::Warn, "agent: close old upstream conn",
                          {{"error", json::value(st.error().Message())}});
    }
  }

  // 2-4. The organisation as the server's row names it now (it may have joined one since
  // set-up); the session's own upstream connection, with the shim's credentials, within the
  // server's cap.
  teams_.assignOrganisation(ctx, cfg);
  auto opened = sessions_.OpenForShim(ctx, cfg);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<UpstreamConn> upConn = std::move(*opened);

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
  sessions_.Keep(registeredId, upConn);
  auto undo = [&] {
    proxy->UnregisterSession(ctx, registeredId);
    (void)upConn->Close();
  };

  // 7. The client's restart flag: it has reconnected.
  if (deps_.dbWrite.get() && !cfg.Client.empty()) {
    states_.Later("restart-flag:" + cfg.Client, [client = cfg.Client](const base::Context& c, db::Pool& write) {
      return db::ClientQueries(write).ClearClientRestartFlag(c, client);
    });
  }

  // 8-10. The ruleset, and the organisation's checks on it.
  std::string rulesetId;
  if (auto* resolver = deps_.resolver.get()) rulesetId = resolver->Resolve(pwd, cfg.Client);
  if (rulesetId == kRequiredMissing) {
    undo();
    return base::Fail(std::string(kRequiredMissingMessage));
  }
  if (!rulesetId.empty() && deps_.dbWrite.get()) {
    if (auto st = checkWhitelistEnforcement(ctx, serverId, rulesetId); !st) {
      undo();
      return std::unexpected(st.error());
    }
  }
  if (!rulesetId.empty() && !cfg.OrgSubdomain.empty() && !pwd.empty() && deps_.dbWrite.get()) {
    if (auto st = checkVersionPin(ctx, cfg.OrgSubdomain, rulesetId, pwd); !st) {
      undo();
      return std::unexpected(st.error());
    }
  }

  // 11. The session.
  auto session = std::make_shared<AgentSession>();
  session->upConn = upConn;
  session->session = inproc;
  session->rulesetID = rulesetId;
  session->proxy = proxy;
  session->serverID = serverId;
  session->SetPwd(pwd);
  if (!execSessionHeader.empty() && execSessions_.Get(execSessionHeader)) session->execSessionID = execSessionHeader;
  // 12. The organisation's capability token for a team server; without one the session runs
  // on its local ruleset.
  if (!cfg.OrgSubdomain.empty() && teams_.ZAZATokens() && deps_.dbWrite.get())
    loadCapabilityToken(ctx, *session, cfg.OrgSubdomain, agentDepthHeader);

  // 13. Publish it; a ping entry of this shim is now covered by the session. A shim that
  // pinged keeps the session alive with heartbeats from now on.
  if (agents_.deletePing(sessionId)) session->heartbeats.store(true);
  agents_.store(sessionId, session);

  // 14-15. The project's last-seen time, and the first sight of a working folder.
  if (!pwd.empty() && deps_.database) {
    states_.Later("project-seen:" + pwd, [pwd](const base::Context& c, db::Pool& write) {
      return db::ProjectQueries(write).UpdateProjectPathLastSeen(c, pwd);
    });
  }
  if (deps_.detectProjects && !pwd.empty() && deps_.resolver && deps_.resolver->CheckAndMarkDetected(pwd)) {
    tasks_.Go([&projects = projects_, pwd, client = cfg.Client, serverId] {
      projects.autoDetectProject(pwd, client, serverId);
    });
  }

  // 16. The client is connected.
  if (!cfg.Client.empty()) OfferHub(deps_.hub, "client.connected", json::object{{"client", cfg.Client}});

  // 17.
  base::log::Record(base::log::Level::Info, "agent: session initialized",
                    {{"serverID", json::value(serverId)},
                     {"agentSession", json::value(sessionId)},
                     {"inProcessSession", json::value(registeredId)}});
  return session;
}

base::Status AgentHandler::checkWhitelistEnforcement(const base::Context& ctx, std::string_view serverId,
                                                     std::string_view rulesetId) {
  // Reads only: the read pool, so an initialize never queues for the write connection.
  db::DBTX* dbw = deps_.database ? &deps_.database->Read() : deps_.dbWrite.get();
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

base::Status AgentHandler::checkVersionPin(const base::Context& ctx, const std::string& org,
                                           const std::string& rulesetId, const std::string& pwd) {
  auto bindings = db::ListProjectBindings(ctx, *deps_.dbWrite.get());
  if (!bindings) return base::Ok();
  // The first binding that covers the folder, in the store's order; later ones are not read.
  for (const auto& b : *bindings) {
    if (!policy::PathCovers(b.Path, pwd)) continue;
    if (b.RulesetVersion && !b.RulesetVersion->empty())
      return team::CheckVersionPolicy(ctx, *deps_.dbWrite.get(), org, rulesetId, *b.RulesetVersion);
    return base::Ok();
  }
  return base::Ok();
}

void AgentHandler::loadCapabilityToken(const base::Context& ctx, AgentSession& session, const std::string& org,
                                       const std::string& agentDepthHeader) {
  int64_t depth = 0;
  if (auto [p, ec] = std::from_chars(agentDepthHeader.data(), agentDepthHeader.data() + agentDepthHeader.size(), depth);
      ec != std::errc() || p != agentDepthHeader.data() + agentDepthHeader.size())
    depth = 0;
  team::TeamMember member;
  if (auto m = teams_.TeamMemberOf(ctx, org); m && *m) member = **m;
  if (member.email.empty() || member.bearer.empty()) {
    base::log::Record(base::log::Level::Warn, "zaza: no team token found for org, skipping ZAZA enforcement",
                      {{"org", json::value(org)}});
    return;
  }
  team::ZAZATokenManager& tokens = *teams_.ZAZATokens();
  base::Result<team::ZAZACapClaims> claims = base::Fail("zaza: no token");
  if (depth < 1) {
    claims = tokens.GetOrFetchToken(ctx, org, member.email, session.rulesetID, member.bearer);
  } else if (auto delegated = tokens.GetOrFetchDelegatedToken(ctx, org, member.bearer, depth); !delegated) {
    base::log::Record(base::log::Level::Warn, "zaza: delegation failed, falling back to standard token fetch",
                      {{"org", json::value(org)},
                       {"agentDepth", json::value(depth)},
                       {"err", json::value(delegated.error().Message())}});
    claims = tokens.GetOrFetchToken(ctx, org, member.email, session.rulesetID, member.bearer);
  } else {
    base::log::Record(base::log::Level::Info, "zaza: delegated token loaded for sub-agent",
                      {{"org", json::value(org)},
                       {"agentDepth", json::value(depth)},
                       {"toolCount", json::value(delegated->claims.MCPCapabilities.size())}});
    claims = std::move(delegated->claims);
  }
  if (!claims) {
    base::log::Record(base::log::Level::Warn, "zaza: token fetch failed, proceeding with local ruleset",
                      {{"org", json::value(org)}, {"err", json::value(claims.error().Message())}});
    return;
  }
  const std::size_t toolCount = claims->MCPCapabilities.size();
  session.SetCapabilities(std::move(claims->MCPCapabilities), ExpiryOf(*claims));
  session.zazaOrgSubdomain = org;
  session.zazaTokenJTI = claims->ID;
  session.zazaMemberToken = member.bearer;
  base::log::Record(base::log::Level::Info, "zaza: capabilities loaded from token",
                    {{"org", json::value(org)}, {"toolCount", json::value(toolCount)}});
}

void AgentHandler::refreshZAZATokenIfNeeded(const std::shared_ptr<AgentSession>& session) {
  // Only a session that holds an organisation's capability token refreshes it, within the last
  // 300 s before it expires. The message at hand keeps the capabilities held now.
  if (!session->Capabilities() || session->zazaOrgSubdomain.empty()) return;
  if (session->TokenExpiry() - std::chrono::system_clock::now() > std::chrono::seconds(300)) return;
  tasks_.Go([this, session] {
    if (!deps_.dbWrite.get() || !teams_.ZAZATokens()) return;
    const std::string& org = session->zazaOrgSubdomain;
    auto member = teams_.TeamMemberOf(base::Context::Background(), org);
    if (!member || !*member || (*member)->email.empty()) return;
    auto claims = teams_.ZAZATokens()->GetOrFetchToken(base::Context::Background(), org, (*member)->email,
                                                       session->rulesetID, (*member)->bearer);
    if (!claims) {
      base::log::Record(base::log::Level::Warn, "zaza: async token refresh failed",
                        {{"org", json::value(org)}, {"err", json::value(claims.error().Message())}});
      return;
    }
    session->SetCapabilities(std::move(claims->MCPCapabilities), ExpiryOf(*claims));
    base::log::Record(base::log::Level::Info, "zaza: token refreshed", {{"org", json::value(org)}});
  });
}

}  // namespace corvd::gateway
