#include "gateway/mcp_endpoints.hpp"

#include <functional>

#include "base/uuid.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/arrival.hpp"
#include "gateway/context.hpp"
#include "gateway/endpoints.hpp"
#include "gateway/session_governance.hpp"
#include "gateway/session_upstreams.hpp"
#include "gateway/upstream_set.hpp"
#include "http/reply.hpp"
#include "mcp/http_common.hpp"
#include "mcp/sse_server.hpp"
#include "mcp/streamable_server.hpp"

namespace corvd::gateway {

namespace {

// No proxy to serve the request: 404 for a server the gateway does not know, 503 with the
// reason for one whose set-up failed or is still under way.
void NotServed(http::ResponseWriter& w, std::string_view serverId, const Reach& reach) {
  http::WriteError(w, reach.state.phase == SetupPhase::Unknown ? 404 : 503, reach.Refusal(serverId));
}

// 503 with a JSON-RPC error: the server has as many live sessions as it may have.
void AtUpstreamLimit(http::ResponseWriter& w, const boost::json::value& id, std::string_view serverId, std::size_t cap,
                     Arrival arrival, std::string_view remoteHeader) {
  boost::json::object err{{"code", kUpstreamLimitCode},
                          {"message", UpstreamLimitMessage(serverId, cap, arrival, remoteHeader)}};
  boost::json::object body{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(err)}};
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(503);
  (void)w.Write(boost::json::serialize(body) + "\n");
}

// Through an exec session's door, a request goes only into a session that door's own session
// opened (opener: the context of the request that opened the one the request names): another
// caller's session runs its calls on that caller's upstream connection, with its credentials.
// Answers the refusal itself and returns true when the request is not to go on.
bool OpenedElsewhere(http::ResponseWriter& w, const http::Request& req,
                     const std::function<std::optional<base::Context>()>& opener) {
  const std::string door = DoorSessionOf(req.Context());
  if (door.empty()) return false;
  auto opened = opener();
  if (!opened || DoorSessionOf(*opened) == door) return false;
  http::WriteJSONError(w, 403, "forbidden: the session was not opened by this exec session");
  return true;
}

// How a request arrived rides in its context to the session it opens, which takes a place of
// its arrival's.
http::Middleware arrivalOfSessions() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      r.SetContext(WithArrivalOf(r.Context(), r));
      next(w, r);
    };
  };
}

// A refused legacy SSE stream stays open this long for the client's first post, which is
// answered with the reason, with keep-alives as a served stream has.
constexpr std::chrono::seconds kRefusedStreamHold{30};
constexpr std::chrono::seconds kRefusedStreamKeepAlive{10};

}  // namespace

McpEndpoints::McpEndpoints(Uses uses)
    : upstreams_(uses.upstreams), sessions_(uses.sessions), governance_(uses.governance) {}

void McpEndpoints::MountRoutes(http::Router& router, http::Handler controlPlane) {
  http::RouteOptions ownBody{.readsOwnBody = true};
  auto mcpGroup = router.Group("/mcp");
  mcpGroup.Use(originGuard());
  mcpGroup.Use(arrivalOfSessions());
  mcpGroup.Use(governance_.Guard());
  if (controlPlane) mcpGroup.Mount("/corvendal", std::move(controlPlane), ownBody);
  mcpGroup.Mount(
      "/{serverID}", [this](http::ResponseWriter& w, http::Request& r) { dispatch(w, r); }, ownBody);

  auto sseGroup = router.Group("/sse");
  sseGroup.Use(originGuard());
  sseGroup.Use(arrivalOfSessions());
  sseGroup.Use(governance_.Guard());
  sseGroup.Get("/{serverID}/sse", [this](http::ResponseWriter& w, http::Request& r) { dispatchSSE(w, r); });
  sseGroup.Post(
      "/{serverID}/message", [this](http::ResponseWriter& w, http::Request& r) { dispatchSSEMessage(w, r); }, ownBody);
}

bool McpEndpoints::governFor(http::ResponseWriter& w, http::Request& req,
                             const std::optional<ServerConfig>& cfg) const {
  auto governed = governance_.Govern(req.Context(), cfg ? std::string_view(cfg->Client) : std::string_view());
  if (!governed) {
    http::WriteJSONError(w, 403, governed.error().Message());
    return false;
  }
  req.SetContext(std::move(*governed));
  return true;
}

bool McpEndpoints::reserveSessionUpstream(http::ResponseWriter& w, http::Request& req, const std::string& serverId,
                                          bool opensSession) {
  if (!opensSession) return true;
  const Arrival arrival = ArrivalFromContext(req.Context());
  auto lease = sessions_.Reserve(serverId, arrival);
  if (!lease) {
    // Only an initialize opens a session; anything else goes on to be refused as it would be.
    if (auto st = req.LoadBody(); !st) return true;
    auto parsed = extractMethodAndID(req.Body());
    if (!parsed || parsed->method != mcp::kMethodInitialize) return true;
    AtUpstreamLimit(w, parsed->id, serverId, sessions_.Cap(arrival), arrival, RemoteHeaderFromContext(req.Context()));
    return false;
  }
  handOver(req, std::move(lease));
  return true;
}

// The register hook of the session this request opens takes the place over.
void McpEndpoints::handOver(http::Request& req, UpstreamLease lease) {
  auto pending = std::make_shared<PendingLease>();
  pending->lease = std::move(lease);
  req.SetContext(WithPendingLease(req.Context(), std::move(pending)));
}

// Whether a request to /mcp/{id} opens a session: a POST without a session id, or an initialize
// whatever session id it carries (the streamable server opens a new session for it either way,
// so it must count against the server's cap alike).
bool McpEndpoints::opensSession(http::Request& req) {
  if (req.method != "POST") return false;
  if (req.headers.Get(mcp::kSessionIdHeader).empty()) return true;
  if (auto st = req.LoadBody(); !st) return false;
  // Most requests of a live session are calls: a plain search spares them a parse.
  if (req.Body().find(mcp::kMethodInitialize) == std::string_view::npos) return false;
  auto parsed = extractMethodAndID(req.Body());
  return parsed && parsed->method == mcp::kMethodInitialize;
}

// A request that opens a session waits for a set-up under way, as the agent endpoint's do, so
// it binds to the proxy about to be mounted; the lock is released before serving.
void McpEndpoints::dispatch(http::ResponseWriter& w, http::Request& req) {
  std::string id(req.Param("serverID"));
  const bool opens = opensSession(req);
  Reach reach = upstreams_.Await(req.Context(), id, opens);
  if (!reach.proxy) return NotServed(w, id, reach);
  if (!governFor(w, req, reach.cfg)) return;
  if (!opens && OpenedElsewhere(w, req, [&] {
        return reach.proxy->streamable->SessionContext(req.headers.Get(mcp::kSessionIdHeader));
      }))
    return;
  if (!reserveSessionUpstream(w, req, id, opens)) return;
  reach.proxy->streamable->ServeHTTP(w, req);
}

// A stream the gateway will not serve for a server it knows is refused in the stream's own
// terms (its first post is answered with the reason): an event-stream client reads nothing of a
// refused GET but its status.
void McpEndpoints::dispatchSSE(http::ResponseWriter& w, http::Request& req) {
  std::string id(req.Param("serverID"));
  Reach reach = upstreams_.Await(req.Context(), id, true);
  if (!reach.proxy) {
    if (reach.state.phase == SetupPhase::Unknown) return NotServed(w, id, reach);
    // The post then meets the same refusal, with its reason, at dispatchSSEMessage.
    return mcp::ServeEndpointOnly(w, req, "/sse/" + id + "/message?sessionId=" + base::NewUUIDv4(), kRefusedStreamHold,
                                  kRefusedStreamKeepAlive);
  }
  if (!governFor(w, req, reach.cfg)) return;
  const Arrival arrival = ArrivalFromContext(req.Context());
  auto lease = sessions_.Reserve(id, arrival);
  if (!lease) {
    return reach.proxy->sse->ServeRefusal(
        w, req,
        {kUpstreamLimitCode,
         UpstreamLimitMessage(id, sessions_.Cap(arrival), arrival, RemoteHeaderFromContext(req.Context())),
         std::nullopt});
  }
  handOver(req, std::move(lease));
  reach.proxy->sse->ServeSSE(w, req);
}

void McpEndpoints::dispatchSSEMessage(http::ResponseWriter& w, http::Request& req) {
  std::string id(req.Param("serverID"));
  Reach reach = upstreams_.Await(req.Context(), id);
  if (!reach.proxy) return NotServed(w, id, reach);
  // A legacy session's calls run as its stream's request was governed.
  if (OpenedElsewhere(w, req, [&] { return reach.proxy->sse->SessionContext(req.QueryValue("sessionId")); })) return;
  reach.proxy->sse->ServeMessage(w, req);
}

}  // namespace corvd::gateway
