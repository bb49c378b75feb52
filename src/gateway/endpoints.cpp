// The gateway's HTTP entry points: /mcp/{serverID} (streamable HTTP) and /sse/{serverID}
// (legacy SSE), each found by server id on every request, behind the Origin guard.
#include "gateway/endpoints.hpp"

#include "base/strings.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/gateway.hpp"
#include "http/reply.hpp"
#include "mcp/http_common.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/sse_server.hpp"
#include "mcp/streamable_server.hpp"

namespace corvd::gateway {

namespace {

void UnknownServer(http::ResponseWriter& w, std::string_view serverId) {
  http::WriteError(w, 404, "unknown server " + base::Quote(serverId));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

bool isLocalOrigin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string host(rest);
  if (auto split = SplitHostPort(rest)) host = split->first;
  return host == "localhost" || host == "127.0.0.1";
}

http::Middleware originGuard() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      auto origin = req.headers.Get("Origin");
      if (!origin.empty() && !isLocalOrigin(origin)) {
        http::WriteError(w, 403, "forbidden: cross-origin MCP requests not allowed");
        return;
      }
      next(w, req);
    };
  };
}

void Gateway::MountRoutes(http::Router& router, http::Handler controlPlane) {
  http::RouteOptions ownBody{.readsOwnBody = true};
  auto mcpGroup = router.Group("/mcp");
  mcpGroup.Use(originGuard());
  if (controlPlane) mcpGroup.Mount("/corvendal", std::move(controlPlane), ownBody);
  mcpGroup.Mount(
      "/{serverID}", [this](http::ResponseWriter& w, http::Request& r) { dispatch(w, r); }, ownBody);

  auto sseGroup = router.Group("/sse");
  sseGroup.Use(originGuard());
  sseGroup.Get("/{serverID}/sse", [this](http::ResponseWriter& w, http::Request& r) { dispatchSSE(w, r); });
  sseGroup.Post(
      "/{serverID}/message", [this](http::ResponseWriter& w, http::Request& r) { dispatchSSEMessage(w, r); }, ownBody);

  // The shim's endpoint; its handlers answer other methods with 405 themselves.
  auto agentGroup = router.Group("/agent");
  agentGroup.Use(originGuard());
  AgentHandler* agents = agentHandler_.get();
  auto message = [agents](http::ResponseWriter& w, http::Request& r) { agents->ServeHTTP(w, r); };
  agentGroup.Handle("", "/{serverID}", message, ownBody);
  agentGroup.Handle("", "/{serverID}/", message, ownBody);
  agentGroup.Handle("", "/{serverID}/ping",
                    [agents](http::ResponseWriter& w, http::Request& r) { agents->ServePing(w, r); });
  agentGroup.Handle("", "/{serverID}/heartbeat",
                    [agents](http::ResponseWriter& w, http::Request& r) { agents->ServeHeartbeat(w, r); });
}

namespace {

// 503 with a JSON-RPC error: the server has as many live sessions as it may have.
void AtUpstreamLimit(http::ResponseWriter& w, const boost::json::value& id, std::string_view serverId,
                     std::size_t cap) {
  boost::json::object err{{"code", kUpstreamLimitCode}, {"message", UpstreamLimitMessage(serverId, cap)}};
  boost::json::object body{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(err)}};
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(503);
  (void)w.Write(boost::json::serialize(body) + "\n");
}

}  // namespace

bool Gateway::reserveSessionUpstream(http::ResponseWriter& w, http::Request& req, const std::string& serverId,
                                     bool opensSession) {
  if (!opensSession) return true;
  auto lease = upstreamLimit_->TryAcquire(serverId);
  if (!lease) {
    if (req.method == "POST") {
      // Only an initialize opens a session; anything else goes on to be refused as it would be.
      if (auto st = req.LoadBody(); !st) return true;
      auto parsed = extractMethodAndID(req.Body());
      if (!parsed || parsed->method != mcp::kMethodInitialize) return true;
      AtUpstreamLimit(w, parsed->id, serverId, upstreamLimit_->Cap());
      return false;
    }
    AtUpstreamLimit(w, nullptr, serverId, upstreamLimit_->Cap());
    return false;
  }
  // The register hook of the session this request opens takes the place over.
  auto pending = std::make_shared<PendingLease>();
  pending->lease = std::move(lease);
  req.SetContext(WithPendingLease(req.Context(), std::move(pending)));
  return true;
}

// Whether a request to /mcp/{id} opens a session: a POST without a session id, or an initialize
// whatever session id it carries (the streamable server opens a new session for it either way,
// so it must count against the server's cap alike).
bool Gateway::opensSession(http::Request& req) {
  if (req.method != "POST") return false;
  if (req.headers.Get(mcp::kSessionIdHeader).empty()) return true;
  if (auto st = req.LoadBody(); !st) return false;
  // Most requests of a live session are calls: a plain search spares them a parse.
  if (req.Body().find(mcp::kMethodInitialize) == std::string_view::npos) return false;
  auto parsed = extractMethodAndID(req.Body());
  return parsed && parsed->method == mcp::kMethodInitialize;
}

void Gateway::dispatch(http::ResponseWriter& w, http::Request& req) {
  std::string id(req.Param("serverID"));
  auto proxy = ProxyFor(id);  // the lock is released before serving
  if (!proxy) return UnknownServer(w, id);
  if (!reserveSessionUpstream(w, req, id, opensSession(req))) return;
  proxy->streamable->ServeHTTP(w, req);
}

void Gateway::dispatchSSE(http::ResponseWriter& w, http::Request& req) {
  std::string id(req.Param("serverID"));
  auto proxy = ProxyFor(id);
  if (!proxy) return UnknownServer(w, id);
  if (!reserveSessionUpstream(w, req, id, true)) return;
  proxy->sse->ServeSSE(w, req);
}

void Gateway::dispatchSSEMessage(http::ResponseWriter& w, http::Request& req) {
  std::string id(req.Param("serverID"));
  auto proxy = ProxyFor(id);
  if (!proxy) return UnknownServer(w, id);
  proxy->sse->ServeMessage(w, req);
}

}  // namespace corvd::gateway
