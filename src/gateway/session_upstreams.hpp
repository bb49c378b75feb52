#pragma once
// SessionUpstreams: the upstream connection of every client session, of the /mcp and /sse
// routes and of the agent endpoint alike. Each session opens its own connection, with the
// credentials of its ruleset, under its server's cap on live connections of its arrival (the
// local user's, or remote callers' through a proxy: ArrivalFromContext); its tool calls go on
// that connection; its end closes it. The gateway's shutdown closes them all.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/optional_ref.hpp"
#include "gateway/config.hpp"
#include "gateway/proxy_sessions.hpp"
#include "gateway/session_registry.hpp"
#include "gateway/upstream.hpp"
#include "gateway/upstream_limit.hpp"

namespace corvd::db {
class DBTX;
}

namespace corvd::gateway {

class ConnStates;
class ServerCredentials;
class ServerLogs;

class SessionUpstreams final : public ProxySessions {
 public:
  // What a session's connection is opened with; all of it outlives the part.
  struct Uses {
    ServerCredentials& credentials;
    ConnStates& states;
    ServerLogs& logs;
    base::OptionalRef<db::DBTX> dbWrite;
    base::OptionalRef<identity::CGPKeyStore> cgpKeys;
    std::string version;
    LineLogger logger;
  };
  explicit SessionUpstreams(Uses uses);
  SessionUpstreams(const SessionUpstreams&) = delete;
  SessionUpstreams& operator=(const SessionUpstreams&) = delete;

  // ---- the proxy servers' client sessions ----
  // Opens the session's own upstream connection (credentials resolved for its ruleset, bounded
  // like a set-up) under the server's cap, in the place its request reserved when it carries
  // one; a session of the agent endpoint brings its own (OpenForShim). A session whose upstream
  // does not start is refused with why ("connect upstream %q: <why>").
  base::Status Open(const base::Context& ctx, const ServerConfig& published,
                    const std::shared_ptr<mcp::ClientSession>& session) override;
  void Close(const ServerConfig& published, const std::shared_ptr<mcp::ClientSession>& session) override;
  base::Result<mcp::CallToolResult> Forward(const base::Context& ctx, const mcp::CallToolRequest& req) override;

  // A place under the server's cap for a session of this arrival a request is about to open;
  // empty at the cap.
  UpstreamLease Reserve(std::string_view serverId, Arrival arrival = Arrival::Local);
  // The number of live connections each server may have for sessions of an arrival.
  std::size_t Cap(Arrival arrival = Arrival::Local) const;

  // ---- the agent endpoint's sessions ----
  // Opens a shim session's connection (credentials resolved for a shim, within ctx) under the
  // server's cap of ctx's arrival; fails with the cap's refusal or "connect upstream: ...". The caller keeps it
  // once its in-process session is registered, and closes it when it ends the session.
  base::Result<std::shared_ptr<UpstreamConn>> OpenForShim(const base::Context& ctx, const ServerConfig& published);
  void Keep(const std::string& sessionId, std::shared_ptr<UpstreamConn> conn);

  // Closes every connection; one kept afterwards is closed at once.
  void CloseAll();

  // What is open now, and the caps.
  SessionRegistry& Connections() { return connections_; }
  UpstreamLimiter& Limiter() { return *limiter_; }

 private:
  void log(std::string_view line) const;

  ServerCredentials& credentials_;
  ConnStates& states_;
  ServerLogs& logs_;
  const base::OptionalRef<db::DBTX> dbWrite_;
  const base::OptionalRef<identity::CGPKeyStore> cgpKeys_;
  const std::string version_;
  const LineLogger logger_;

  // Shared with the leases it hands out, which may outlive the part.
  const std::shared_ptr<UpstreamLimiter> limiter_ = UpstreamLimiter::Create();
  SessionRegistry connections_;
};

}  // namespace corvd::gateway
