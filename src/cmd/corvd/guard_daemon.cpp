#include "cmd/corvd/guard_daemon.hpp"

#include "base/json.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "gateway/upstream_limit.hpp"
#include "guard/ip_filter.hpp"
#include "guard/upstream.hpp"
#include "http/client.hpp"

namespace corvd::cmd {

namespace {

// The daemon answers its health route at once; a guard starting in front of something else
// waits no longer than this for it.
constexpr std::chrono::milliseconds kHealthTimeout{2000};

// Whether the daemon's health reply is what came: {"status":"ok", ..., "store": "<state>"}.
bool IsDaemonHealth(const http::Response& reply) {
  if (reply.status != 200) return false;
  auto v = base::json::Parse(reply.body, {.maxBytes = 64 << 10, .maxDepth = 8});
  const auto* o = v ? v->if_object() : nullptr;
  const auto* status = o ? o->if_contains("status") : nullptr;
  const auto* store = o ? o->if_contains("store") : nullptr;
  return status && status->is_string() && status->as_string() == "ok" && store && store->is_string();
}

}  // namespace

bool IsDaemonServer(std::string_view upstreamURL) {
  auto u = guard::ParseUpstreamURL(upstreamURL);
  if (!u || !u->path.starts_with("/mcp/") || u->path.size() <= 5) return false;
  http::Client client(http::ClientOptions{.connectTimeout = kHealthTimeout, .timeout = kHealthTimeout});
  http::ClientRequest health{.method = "GET", .url = u->scheme + "://" + u->host + "/api/health"};
  if (auto reply = client.Do(base::Context::Background(), health); reply && IsDaemonHealth(*reply)) return true;
  // Not answering yet: this user's own daemon, at the port it wrote, on this host.
  auto port = DaemonPortFromFile();
  auto colon = u->host.rfind(':');
  if (!port || colon == std::string::npos || u->host.substr(colon + 1) != std::to_string(*port)) return false;
  std::string host = u->host.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || guard::IsLoopbackIP(host);
}

std::size_t KnownUpstreamSessionLimit(std::string_view upstreamURL, std::size_t told) {
  if (told > 0) return told;
  return IsDaemonServer(upstreamURL) ? gateway::kMaxRemoteUpstreamsPerServer : 0;
}

}  // namespace corvd::cmd
