/*
 * Gives each client session its own upstream connection, keyed by session id. Open takes a place
 * under the limiter, resolves the credentials, connects and stores the connection; Forward looks
 * it up for each tool call, and Close takes it out and ends it. A shim's connection is made before
 * its session exists, so that path is split: OpenForShim connects and Keep stores the result once
 * there is an id.
 */
#include "gateway/session_upstreams.hpp"

#include "base/strings.hpp"
#include "gateway/conn_states.hpp"
#include "gateway/context.hpp"
#include "gateway/credentials.hpp"
#include "gateway/server_logs.hpp"
#include "gateway/setup_limits.hpp"
#include "gateway/sinks.hpp"
#include "policy/context.hpp"

namespace corvd::gateway {

SessionUpstreams::SessionUpstreams(Uses uses)
    : credentials_(uses.credentials),
      states_(uses.states),
      logs_(uses.logs),
      dbWrite_(uses.dbWrite),
      cgpKeys_(uses.cgpKeys),
      version_(std::move(uses.version)),
      logger_(std::move(uses.logger)) {}

void SessionUpstreams::log(std::string_view line) const {
  WriteLine(logger_, line);
}

base::Status SessionUpstreams::Open(const base::Context& ctx, const ServerConfig& published,
                                    const std::shared_ptr<mcp::ClientSession>& session) {
  // Checked before a lease is taken, so an agent session uses up no place and gets no connection
  // here.
  if (IsAgentSession(ctx)) return base::Ok();
  // The place its request reserved; a session opened another way takes one now, of its arrival's.
  UpstreamLease lease = TakePendingLease(ctx);
  const Arrival arrival = ArrivalFromContext(ctx);
  // The place is taken before credentials are resolved or anything is connected, so a session over
  // the cap fails without starting an upstream.
  if (!lease) lease = limiter_->TryAcquire(published.ID, arrival);
  if (!lease) {
    const std::string why =
        UpstreamLimitMessage(published.ID, limiter_->Cap(arrival), arrival, RemoteHeaderFromContext(ctx));
    log(fmt::format("gateway: session {}: no upstream: {}", session->SessionId(), why));
    return base::Fail(why);
  }
  // The same failure goes to the log with the session id and to the client without it.
  auto refused = [&](const base::Error& err) {
    log(fmt::format("gateway: session {}: connect upstream {}: {}", session->SessionId(), base::Quote(published.Name),
                    err.Message()));
    return base::Failf("connect upstream {}: {}", base::Quote(published.Name), err.Message());
  };
  auto resolved = credentials_.ForClientSession(ctx, published, policy::RulesetIDFromContext(ctx));
  if (!resolved) return refused(resolved.error());
  const ServerConfig& cfg = *resolved;
  // Bounded like a set-up, so that an upstream that never answers cannot hold the client's
  // initialize for ever.
  auto [connectCtx, release] = base::WithTimeout(ctx, kSetupTimeout);
  auto conn = ConnectUpstream(connectCtx, version_, dbWrite_.get(), cgpKeys_.get(), cfg, logs_.upstreamNotices(cfg));
  release();
  // Until this point the lease is a local of this call; only a connection that was made takes it
  // over, so the place stays tied to that connection.
  if (!conn) return refused(conn.error());
  (*conn)->Lease = std::move(lease);
  states_.Record(cfg.ID, true);
  connections_.Store(session->SessionId(), std::move(*conn));
  log(fmt::format("gateway: session {} registered → upstream {}", session->SessionId(), base::Quote(cfg.Name)));
  return base::Ok();
}

void SessionUpstreams::Close(const ServerConfig& cfg, const std::shared_ptr<mcp::ClientSession>& session) {
  // Taking the entry out first means a second Close for the session finds nothing to close, and
  // the registry's lock is not held while the upstream ends.
  if (auto conn = connections_.Delete(session->SessionId())) {
    // A failed close is only logged: the entry is already gone and the session is ending anyway.
    if (auto st = conn->Close(); !st) {
      log(fmt::format("gateway: session {}: close upstream {}: {}", session->SessionId(), base::Quote(cfg.Name),
                      st.error().Message()));
    }
  }
  log(fmt::format("gateway: session {} unregistered", session->SessionId()));
}

base::Result<mcp::CallToolResult> SessionUpstreams::Forward(const base::Context& ctx, const mcp::CallToolRequest& req) {
  auto session = mcp::SessionFromContext(ctx);
  if (!session) return base::Failf("gateway: no session in context for tool {}", base::Quote(req.Name()));
  // The shared pointer keeps the connection object alive during the call, even if Close removes
  // the entry meanwhile.
  auto conn = connections_.Get(session->SessionId());
  if (!conn) return base::Failf("gateway: no upstream connection for session {}", session->SessionId());
  return conn->CallTool(ctx, req);
}

UpstreamLease SessionUpstreams::Reserve(std::string_view serverId, Arrival arrival) {
  return limiter_->TryAcquire(serverId, arrival);
}

std::size_t SessionUpstreams::Cap(Arrival arrival) const {
  return limiter_->Cap(arrival);
}

// Unlike Open, it sets no time limit of its own, so the caller's context has to bound the connect,
// and it stores nothing: the caller owns the connection until it passes it to Keep.
base::Result<std::shared_ptr<UpstreamConn>> SessionUpstreams::OpenForShim(const base::Context& ctx,
                                                                          const ServerConfig& published) {
  // A shim's session starts with the server-wide bindings and token: its ruleset is known only
  // once the session exists.
  auto resolved = credentials_.ForShimSession(ctx, published, "");
  if (!resolved) return std::unexpected(resolved.error());
  const ServerConfig& cfg = *resolved;
  const Arrival arrival = ArrivalFromContext(ctx);
  UpstreamLease lease = limiter_->TryAcquire(cfg.ID, arrival);
  if (!lease)
    return base::Fail(UpstreamLimitMessage(cfg.ID, limiter_->Cap(arrival), arrival, RemoteHeaderFromContext(ctx)));
  auto conn = ConnectUpstream(ctx, version_, dbWrite_.get(), cgpKeys_.get(), cfg, logs_.upstreamNotices(cfg));
  if (!conn) return base::WrapFail("connect upstream", conn.error());
  (*conn)->Lease = std::move(lease);
  states_.Record(cfg.ID, true);
  return std::move(*conn);
}

// After CloseAll the registry closes the connection instead of keeping it, so a shim session that
// arrives during shutdown leaves no upstream behind.
void SessionUpstreams::Keep(const std::string& sessionId, std::shared_ptr<UpstreamConn> conn) {
  connections_.Store(sessionId, std::move(conn));
}

void SessionUpstreams::CloseAll() {
  connections_.CloseAll();
}

}  // namespace corvd::gateway
