// The client sessions of the proxy servers: each opens its own upstream connection, with the
// credentials of its ruleset, under the server's cap; its tool calls go on that connection.
#include "base/strings.hpp"
#include "gateway/context.hpp"
#include "gateway/mcp_endpoints.hpp"
#include "gateway/server_logs.hpp"
#include "gateway/sinks.hpp"
#include "gateway/upstream_set.hpp"
#include "oauth/manager.hpp"
#include "policy/context.hpp"

namespace corvd::gateway {

void McpEndpoints::onRegisterSession(const base::Context& ctx, const ServerConfig& published,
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
  cfg.Env = upstreams_.resolveCredentials(ctx, cfg.ID, rulesetId, cfg.Env);
  cfg.Args = upstreams_.resolveArgs(ctx, cfg.Args);
  if (oauth_) {
    if (auto refresher = oauth_->GetRefresher(cfg.ID, rulesetId)) cfg.OAuthTokenProvider = std::move(refresher);
  }
  // Bounded like a set-up, so that an upstream that never answers cannot hold the client's
  // initialize for ever.
  auto [connectCtx, release] = base::WithTimeout(ctx, kSetupTimeout);
  auto conn = ConnectUpstream(connectCtx, version_, dbWrite_.get(), cgpKeys_.get(), cfg, logs_.upstreamNotices(cfg));
  release();
  if (!conn) {
    log(fmt::format("gateway: session {}: connect upstream {}: {}", session->SessionId(), base::Quote(cfg.Name),
                    conn.error().Message()));
    return;
  }
  (*conn)->Lease = std::move(lease);
  upstreams_.recordConnState(cfg.ID, true);
  sessions_.Store(session->SessionId(), std::move(*conn));
  log(fmt::format("gateway: session {} registered → upstream {}", session->SessionId(), base::Quote(cfg.Name)));
}

void McpEndpoints::onUnregisterSession(const ServerConfig& cfg, const std::shared_ptr<mcp::ClientSession>& session) {
  if (auto conn = sessions_.Delete(session->SessionId())) {
    if (auto st = conn->Close(); !st) {
      log(fmt::format("gateway: session {}: close upstream {}: {}", session->SessionId(), base::Quote(cfg.Name),
                      st.error().Message()));
    }
  }
  log(fmt::format("gateway: session {} unregistered", session->SessionId()));
}

base::Result<mcp::CallToolResult> McpEndpoints::forwardToolCall(const base::Context& ctx,
                                                                const mcp::CallToolRequest& req) {
  auto session = mcp::SessionFromContext(ctx);
  if (!session) return base::Failf("gateway: no session in context for tool {}", base::Quote(req.Name()));
  auto conn = sessions_.Get(session->SessionId());
  if (!conn) return base::Failf("gateway: no upstream connection for session {}", session->SessionId());
  return conn->CallTool(ctx, req);
}

}  // namespace corvd::gateway
