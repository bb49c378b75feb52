// Setting one upstream up: the enumeration connection, the recorded tool list, and the proxy
// MCP server with its session hooks, tool filter and forwarding handlers.
#include <mutex>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "db/queries_servers.hpp"
#include "gateway/context.hpp"
#include "gateway/control_plane_road.hpp"
#include "gateway/found_servers.hpp"
#include "gateway/gateway.hpp"
#include "gateway/optimizer.hpp"
#include "gateway/schema_cache.hpp"
#include "mcp/sse_server.hpp"
#include "mcp/streamable_server.hpp"
#include "oauth/manager.hpp"
#include "policy/context.hpp"
#include "policy/engine.hpp"

namespace corvd::gateway {

namespace {

constexpr std::chrono::seconds kStreamHeartbeat{30};
constexpr std::chrono::seconds kSSEKeepAlive{10};

}  // namespace

base::Status Gateway::setupServer(const base::Context& ctx, ServerConfig cfg) {
  // A server that a project's own files declared runs only once the user has activated it.
  if (isPendingActivation(ctx, cfg.ID)) return base::Fail("server is pending activation");
  uint64_t generation = 0;
  {
    std::unique_lock lk(mu_);
    generation = ++setupStarted_[cfg.ID];
  }
  if (oauthMgr_) {
    if (auto refresher = oauthMgr_->GetRefresher(cfg.ID, "")) cfg.OAuthTokenProvider = std::move(refresher);
  }
  auto opened = ConnectUpstream(ctx, version_, dbWrite_, cgpKeys_, cfg, logs_.upstreamStreamNotice(cfg));
  if (!opened) return base::WrapFail("connect upstream", opened.error());
  std::shared_ptr<UpstreamConn> enumConn = std::move(*opened);
  recordConnState(cfg.ID, true);
  // The enumeration connection lives only for the set-up, whatever its outcome.
  struct CloseEnum {
    Gateway* g;
    std::shared_ptr<UpstreamConn> conn;
    ~CloseEnum() {
      if (auto st = conn->Close(); !st)
        g->log(
            fmt::format("gateway: close enum conn for {}: {}", base::Quote(conn->Config.Name), st.error().Message()));
    }
  } closeEnum{this, enumConn};

  if (database_) tools_.persistTools(cfg.ID, enumConn->Tools);
  const std::string id = cfg.ID;
  if (optimizer_->HasSchemaCache()) {
    if (auto st = optimizer_->CacheToolList(id, enumConn->Tools); !st)
      log(fmt::format("gateway: schemaCache upsert for {}: {}", base::Quote(cfg.Name), st.error().Message()));
    // A changed upstream list makes the cached one stale until the next set-up.
    enumConn->Client->OnNotification([opt = optimizer_, id](const mcp::Notification& n) {
      if (n.method == "notifications/tools/list_changed") opt->InvalidateToolList(id);
    });
  }

  auto server = std::make_shared<mcp::Server>(mcp::Implementation{cfg.Name + "-proxy", "1.0"},
                                              mcp::ServerOptions{.toolsListChanged = false});
  server->OnRegisterSession([this, cfg](const base::Context& c, const std::shared_ptr<mcp::ClientSession>& s) {
    onRegisterSession(c, cfg, s);
  });
  server->OnUnregisterSession(
      [this, cfg](const base::Context&, const std::shared_ptr<mcp::ClientSession>& s) { onUnregisterSession(cfg, s); });
  server->AddToolFilter([this, id](const base::Context& c, std::vector<mcp::Tool> tools) {
    return tools_.filterTools(c, id, std::move(tools));
  });
  for (auto& mw : toolCallMiddleware(id)) server->UseToolMiddleware(std::move(mw));
  for (const mcp::Tool& tool : enumConn->Tools) {
    server->AddTool(
        tool, [this](const base::Context& c, const mcp::CallToolRequest& req) { return forwardToolCall(c, req); });
  }

  auto proxy = std::make_shared<Proxy>();
  proxy->server = server;
  proxy->streamable = std::make_unique<mcp::StreamableHTTPServer>(
      *server, mcp::StreamableHTTPOptions{
                   .stateless = false, .heartbeatInterval = kStreamHeartbeat, .sessionIdleTimeout = kSessionIdleLimit});
  proxy->sse = std::make_unique<mcp::SSEServer>(
      *server, mcp::SSEServerOptions{.basePath = "/sse/" + id, .keepAliveInterval = kSSEKeepAlive});

  std::shared_ptr<Proxy> replaced;
  {
    std::unique_lock lk(mu_);
    if (setupMounted_[id] > generation) {
      // A newer set-up of this server has started: its proxy, not this older one, stays.
      lk.unlock();
      log(fmt::format("gateway: set-up of {} overtaken by a newer one; kept the newer", base::Quote(cfg.Name)));
      return base::Ok();
    }
    setupMounted_[id] = generation;
    auto& slot = proxies_[id];
    replaced = std::move(slot);
    slot = std::move(proxy);
    serverConfigs_[id] = cfg;
  }
  replaced.reset();  // outside the lock: ending its sessions closes their connections

  log(fmt::format("gateway: mounted /mcp/{} and /sse/{} ← {} ({} tools)", id, id, base::Quote(cfg.Name),
                  enumConn->Tools.size()));
  return base::Ok();
}

bool Gateway::ownsConnState(const base::Context& ctx, std::string_view serverId) const {
  if (!database_) return false;
  auto row = db::ServerQueries(database_->Read()).GetServer(ctx, serverId);
  // A server its clients call directly keeps the start-up probe's word; one that waits for
  // activation is not set up at all.
  return row && row->route_status != "direct" && row->activation_status != kActivationPending;
}

void Gateway::recordConnState(std::string_view serverId, bool connected) {
  if (!ownsConnState(lifeCtx_, serverId)) return;
  db::UpdateServerConnStatusParams p{
      connected ? "connected" : "disconnected",
      connected ? db::NullString::Of(base::FormatRFC3339(std::chrono::system_clock::now(), true))
                : db::NullString::Null(),
      std::string(serverId)};
  if (auto st = db::ServerQueries(database_->Write()).UpdateServerConnStatus(lifeCtx_, p); !st)
    log(fmt::format("gateway: record state of {}: {}", serverId, st.error().Message()));
}

void Gateway::onRegisterSession(const base::Context& ctx, const ServerConfig& published,
                                const std::shared_ptr<mcp::ClientSession>& session) {
  if (IsAgentSession(ctx)) return;
  // The place its request reserved; a session opened another way takes one now.
  UpstreamLease lease = TakePendingLease(ctx);
  if (!lease) lease = upstreamLimit_->TryAcquire(published.ID);
  if (!lease) {
    log(fmt::format("gateway: session {}: no upstream: {}", session->SessionId(),
                    UpstreamLimitMessage(published.ID, upstreamLimit_->Cap())));
    return;
  }
  std::string rulesetId = policy::RulesetIDFromContext(ctx);
  ServerConfig cfg = published;
  cfg.Env = resolveCredentials(ctx, cfg.ID, rulesetId, cfg.Env);
  cfg.Args = resolveArgs(ctx, cfg.Args);
  if (oauthMgr_) {
    if (auto refresher = oauthMgr_->GetRefresher(cfg.ID, rulesetId)) cfg.OAuthTokenProvider = std::move(refresher);
  }
  // Bounded like a set-up, so that an upstream that never answers cannot hold the client's
  // initialize for ever.
  auto [connectCtx, release] = base::WithTimeout(ctx, kSetupTimeout);
  auto conn = ConnectUpstream(connectCtx, version_, dbWrite_, cgpKeys_, cfg, logs_.upstreamStreamNotice(cfg));
  release();
  if (!conn) {
    log(fmt::format("gateway: session {}: connect upstream {}: {}", session->SessionId(), base::Quote(cfg.Name),
                    conn.error().Message()));
    return;
  }
  (*conn)->Lease = std::move(lease);
  recordConnState(cfg.ID, true);
  sessions_.Store(session->SessionId(), std::move(*conn));
  log(fmt::format("gateway: session {} registered → upstream {}", session->SessionId(), base::Quote(cfg.Name)));
}

void Gateway::onUnregisterSession(const ServerConfig& cfg, const std::shared_ptr<mcp::ClientSession>& session) {
  if (auto conn = sessions_.Delete(session->SessionId())) {
    if (auto st = conn->Close(); !st) {
      log(fmt::format("gateway: session {}: close upstream {}: {}", session->SessionId(), base::Quote(cfg.Name),
                      st.error().Message()));
    }
  }
  log(fmt::format("gateway: session {} unregistered", session->SessionId()));
}

base::Result<mcp::CallToolResult> Gateway::forwardToolCall(const base::Context& ctx, const mcp::CallToolRequest& req) {
  auto session = mcp::SessionFromContext(ctx);
  if (!session) return base::Failf("gateway: no session in context for tool {}", base::Quote(req.Name()));
  auto conn = sessions_.Get(session->SessionId());
  if (!conn) return base::Failf("gateway: no upstream connection for session {}", session->SessionId());
  return conn->CallTool(ctx, req);
}

}  // namespace corvd::gateway
