#include "gateway/upstream.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "mcp/sse_client.hpp"
#include "mcp/stdio_client.hpp"
#include "mcp/streamable_client.hpp"
#include "team/request_wrappers.hpp"
#include "team/team_sync.hpp"
#include "team/zaza_identity.hpp"

namespace corvd::gateway {

namespace {

// Statuses with which a server that only speaks legacy SSE refuses the streamable POST.
constexpr std::chrono::seconds kIdentityProbeTimeout{3};

bool RefusesStreamable(int status) {
  return status == 400 || status == 404 || status == 405;
}

std::unique_ptr<mcp::ClientTransport> LocalTransport(const ServerConfig& cfg,
                                                     std::function<void(std::string_view)> onStderr) {
  mcp::StdioClientOptions opts;
  opts.command = cfg.Command;
  opts.args = cfg.Args;
  for (const auto& [k, v] : cfg.Env) opts.env.emplace_back(k, v);
  opts.closeTimeout = kStdioCloseTimeout;
  opts.termGrace = kStdioTermGrace;
  opts.onStderr = std::move(onStderr);
  return std::make_unique<mcp::StdioClientTransport>(std::move(opts));
}

// The sender chain of a remote server, from the network outwards: the OAuth bearer (which
// replaces the static headers) or the static headers; then the team synchronisation of an
// organisation's server (with a store to keep the snapshots in); then, outermost, the gate
// identity assertion when it is on.
std::shared_ptr<mcp::RequestSender> SenderChain(const ServerConfig& cfg, db::DBTX* dbWrite = nullptr,
                                                const CGPKeyStore* keyStore = nullptr, bool assertIdentity = false) {
  std::shared_ptr<mcp::RequestSender> chain = team::DefaultSender();
  if (cfg.OAuthTokenProvider) {
    chain = std::make_shared<team::OAuthTransport>(chain, cfg.OAuthTokenProvider);
  } else if (!cfg.Headers.empty()) {
    chain = std::make_shared<team::HeaderInjector>(chain, cfg.Headers);
  }
  if (!cfg.OrgSubdomain.empty() && dbWrite)
    chain = std::make_shared<team::RulesetSyncTransport>(chain, cfg.OrgSubdomain, dbWrite);
  if (assertIdentity && keyStore)
    chain = std::make_shared<team::ZAZAIdentityTransport>(chain, keyStore, team::HostOf(cfg.URL));
  return chain;
}

// Whether requests to the upstream carry the gate identity assertion: only with a key store,
// for an upstream whose bare initialize announces "_zaza" and whose host is not private.
bool ProbeIdentityAssertion(const base::Context& ctx, const ServerConfig& cfg, const CGPKeyStore* keyStore) {
  if (!keyStore) return false;
  auto [probeCtx, release] = base::WithTimeout(ctx, kIdentityProbeTimeout);
  auto answer = team::rawInitializeProbe(probeCtx, cfg.URL, cfg.Headers);
  release();
  if (!answer || !team::hasZAZACapability(*answer)) return false;
  if (team::isPrivateHost(cfg.URL)) {
    base::log::Printf(
        "gateway: upstream {} advertises _zaza but resolves to a private address \u2014 identity "
        "assertion suppressed",
        base::Quote(cfg.Name));
    return false;
  }
  base::log::Printf("gateway: upstream {} is ZAZA-capable \u2014 identity assertion enabled", base::Quote(cfg.Name));
  return true;
}

struct Opened {
  std::unique_ptr<mcp::Client> client;
  std::vector<mcp::Tool> tools;
};

// initialize, notifications/initialized and every page of tools/list; the client is closed
// when any of them fails.
base::Result<Opened> Handshake(const base::Context& ctx, std::string_view version, const ServerConfig& cfg,
                               std::unique_ptr<mcp::Client> client) {
  auto init = client->Initialize(ctx, {std::string(kUpstreamClientName), std::string(version)},
                                 mcp::kLatestProtocolVersion, {});
  if (!init) {
    (void)client->Close();
    return base::WrapFail(fmt::format("upstream {}: initialize handshake", base::Quote(cfg.Name)), init.error());
  }
  auto tools = client->ListAllTools(ctx);
  if (!tools) {
    (void)client->Close();
    return base::WrapFail(fmt::format("upstream {}: list tools", base::Quote(cfg.Name)), tools.error());
  }
  return Opened{std::move(client), std::move(*tools)};
}

base::Result<Opened> ConnectLocal(const base::Context& ctx, std::string_view version, const ServerConfig& cfg,
                                  std::function<void(std::string_view)> onStderr) {
  auto client = std::make_unique<mcp::Client>(LocalTransport(cfg, std::move(onStderr)));
  // Start the program first, so that a program that cannot start is told apart from one that
  // fails the handshake.
  if (auto st = client->Start(ctx); !st) {
    return base::WrapFail(fmt::format("upstream {}: create stdio client", base::Quote(cfg.Name)), st.error());
  }
  return Handshake(ctx, version, cfg, std::move(client));
}

base::Result<Opened> ConnectRemote(const base::Context& ctx, std::string_view version, const ServerConfig& cfg,
                                   db::DBTX* dbWrite, const CGPKeyStore* keyStore,
                                   std::function<void(const std::string&)> onStreamGivenUp) {
  const bool assertIdentity = ProbeIdentityAssertion(ctx, cfg, keyStore);
  auto chain = SenderChain(cfg, dbWrite, keyStore, assertIdentity);
  auto recorder = std::make_shared<team::FirstStatusRecorder>(chain);
  auto streamable = mcp::StreamableHTTPClientTransport::Create(
      {.url = cfg.URL, .sender = recorder, .onGetStreamGivenUp = std::move(onStreamGivenUp)});
  if (!streamable) {
    base::log::Printf("gateway: upstream {}: streamable HTTP failed ({}), trying SSE", base::Quote(cfg.Name),
                      streamable.error().Message());
    auto sse = mcp::SSEClientTransport::Create({.url = cfg.URL});
    if (!sse) {
      return base::WrapFail(fmt::format("upstream {}: both streamable HTTP and SSE failed", base::Quote(cfg.Name)),
                            sse.error());
    }
    return Handshake(ctx, version, cfg, std::make_unique<mcp::Client>(std::move(*sse)));
  }
  auto opened = Handshake(ctx, version, cfg, std::make_unique<mcp::Client>(std::move(*streamable)));
  if (opened || !RefusesStreamable(recorder->FirstStatus()) || ctx.Done()) return opened;
  // A server that only speaks the legacy SSE transport refuses the POST; reach it on its
  // event stream instead, with the same credentials.
  base::log::Printf("gateway: upstream {}: streamable HTTP refused (HTTP {}), trying SSE", base::Quote(cfg.Name),
                    recorder->FirstStatus());
  auto sse = mcp::SSEClientTransport::Create({.url = cfg.URL, .sender = chain});
  if (!sse) return opened;
  return Handshake(ctx, version, cfg, std::make_unique<mcp::Client>(std::move(*sse)));
}

}  // namespace

UpstreamKind ChooseTransport(const ServerConfig& cfg) {
  if (cfg.Transport == "stdio" || (cfg.Transport.empty() && !cfg.Command.empty())) return UpstreamKind::Local;
  if (!cfg.URL.empty() || cfg.Transport == "http" || cfg.Transport == "sse") return UpstreamKind::Remote;
  return UpstreamKind::Unknown;
}

base::Result<std::shared_ptr<UpstreamConn>> ConnectUpstream(const base::Context& ctx, std::string_view version,
                                                            db::DBTX* dbWrite, const CGPKeyStore* keyStore,
                                                            const ServerConfig& cfg, UpstreamNotices notices) {
  base::Result<Opened> opened;
  switch (ChooseTransport(cfg)) {
    case UpstreamKind::Local:
      opened = ConnectLocal(ctx, version, cfg, std::move(notices.stderrLine));
      break;
    case UpstreamKind::Remote:
      opened = ConnectRemote(ctx, version, cfg, dbWrite, keyStore, std::move(notices.streamGivenUp));
      break;
    case UpstreamKind::Unknown:
      return base::Failf("upstream {}: cannot determine transport (no command or URL)", base::Quote(cfg.Name));
  }
  if (!opened) return std::unexpected(opened.error());
  auto conn = std::make_shared<UpstreamConn>();
  conn->Client = std::move(opened->client);
  conn->Tools = std::move(opened->tools);
  conn->Config = cfg;
  return conn;
}

base::Result<mcp::CallToolResult> UpstreamConn::CallTool(const base::Context& ctx, const mcp::CallToolRequest& req) {
  return Client->CallTool(ctx, req);
}

base::Status UpstreamConn::Close() {
  auto st = Client->Close();
  Lease.Reset();
  return st;
}

}  // namespace corvd::gateway
