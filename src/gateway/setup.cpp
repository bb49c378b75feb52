// Setting one upstream up: the enumeration connection, the recorded tool list, and the proxy
// MCP server with its session hooks, tool filter, road and forwarding handlers.
#include <mutex>

#include "base/strings.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "gateway/conn_states.hpp"
#include "gateway/credentials.hpp"
#include "gateway/found_servers.hpp"
#include "gateway/proxy_sessions.hpp"
#include "gateway/server_logs.hpp"
#include "gateway/session_governance.hpp"
#include "gateway/tool_gate.hpp"
#include "gateway/upstream_set.hpp"
#include "mcp/sse_server.hpp"
#include "mcp/streamable_server.hpp"
#include "oauth/manager.hpp"
#include "optimizer/optimizer.hpp"

namespace corvd::gateway {

namespace {

constexpr std::chrono::seconds kStreamHeartbeat{30};
constexpr std::chrono::seconds kSSEKeepAlive{10};
constexpr std::size_t kStderrKept = std::size_t{16} * 1024;

// The last lines a program wrote on standard error, up to a bound.
class StderrTail {
 public:
  void Add(std::string_view line) {
    std::lock_guard lk(mu_);
    text_.append(line);
    text_.push_back('\n');
    if (text_.size() > kStderrKept) text_.erase(0, text_.size() - kStderrKept);
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace

base::Status UpstreamSet::setupServer(const base::Context& ctx, ServerConfig cfg) {
  // A server that a project's own files declared runs only once the user has activated it.
  if (isPendingActivation(ctx, cfg.ID)) return base::Fail("server is pending activation");
  uint64_t generation = 0;
  {
    std::unique_lock lk(mu_);
    generation = ++setupStarted_[cfg.ID];
  }
  if (oauth_) {
    if (auto refresher = oauth_->GetRefresher(cfg.ID, "")) cfg.OAuthTokenProvider = std::move(refresher);
  }
  // Started with the values every session starts with; the published configuration keeps the
  // references, which each session resolves anew.
  auto launch = credentials_.Resolve(ctx, cfg, "");
  if (!launch) return std::unexpected(launch.error());
  // What the program says while it starts is kept for a probe that asks why it did not.
  auto said = std::make_shared<StderrTail>();
  UpstreamNotices notices = logs_.upstreamNotices(*launch);
  notices.stderrLine = [said, toLog = std::move(notices.stderrLine)](std::string_view line) {
    said->Add(line);
    if (toLog) toLog(line);
  };
  auto opened = ConnectUpstream(ctx, version_, dbWrite_.get(), cgpKeys_.get(), *launch, std::move(notices));
  {
    std::lock_guard lk(launchMu_);
    if (auto it = launches_.find(cfg.ID); it != launches_.end()) it->second.said = [said] { return said->Text(); };
  }
  if (!opened) return base::WrapFail("connect upstream", opened.error());
  std::shared_ptr<UpstreamConn> enumConn = std::move(*opened);
  states_.Record(cfg.ID, true);
  // The enumeration connection lives only for the set-up, whatever its outcome.
  struct CloseEnum {
    const UpstreamSet* set;
    std::shared_ptr<UpstreamConn> conn;
    ~CloseEnum() {
      if (auto st = conn->Close(); !st)
        set->log(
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

  auto proxy = buildProxy(cfg, enumConn->Tools);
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

std::shared_ptr<Proxy> UpstreamSet::buildProxy(const ServerConfig& cfg, const std::vector<mcp::Tool>& tools) {
  const std::string id = cfg.ID;
  auto server = std::make_shared<mcp::Server>(mcp::Implementation{cfg.Name + "-proxy", "1.0"},
                                              mcp::ServerOptions{.toolsListChanged = false});
  // A client session whose own upstream does not start is refused with why.
  server->OnAdmitSession(
      [&sessions = sessions_, cfg](const base::Context& c, const std::shared_ptr<mcp::ClientSession>& s) {
        return sessions.Open(c, cfg, s);
      });
  server->OnUnregisterSession(
      [&sessions = sessions_, cfg](const base::Context&, const std::shared_ptr<mcp::ClientSession>& s) {
        sessions.Close(cfg, s);
      });
  server->AddToolFilter([&gate = tools_, id](const base::Context& c, std::vector<mcp::Tool> list) {
    return gate.filterTools(c, id, std::move(list));
  });
  for (auto& mw : road_(cfg)) server->UseToolMiddleware(std::move(mw));
  const mcp::ToolHandler forward = [&sessions = sessions_](const base::Context& c, const mcp::CallToolRequest& req) {
    return sessions.Forward(c, req);
  };
  for (const mcp::Tool& tool : tools) server->AddTool(tool, forward);

  auto proxy = std::make_shared<Proxy>();
  proxy->server = server;
  proxy->streamable = std::make_unique<mcp::StreamableHTTPServer>(
      *server, mcp::StreamableHTTPOptions{
                   .stateless = false, .heartbeatInterval = kStreamHeartbeat, .sessionIdleTimeout = kSessionIdleLimit});
  // A legacy session's calls run apart from the requests that post them: they take the caller's
  // governance from the request of its stream.
  proxy->sse = std::make_unique<mcp::SSEServer>(
      *server, mcp::SSEServerOptions{.basePath = "/sse/" + id,
                                     .keepAliveInterval = kSSEKeepAlive,
                                     .contextFunc = [](const base::Context& c, const http::Request& r) {
                                       return CarryCaller(c, r.Context());
                                     }});
  return proxy;
}

bool UpstreamSet::isPendingActivation(const base::Context& ctx, std::string_view serverId) const {
  if (!database_) return false;
  auto row = db::ServerQueries(database_->Read()).GetServer(ctx, serverId);
  return row && row->activation_status == kActivationPending;
}

}  // namespace corvd::gateway
