#pragma once
// The legacy SSE transport, server side. A GET of the event stream opens a session: its first
// event, "endpoint", names the path to POST messages to ("<base><message>?sessionId=<id>");
// every reply and notification then travels on the stream as a "message" event. The session
// is registered when the stream opens and unregistered when it closes, which cancels the calls
// still running in it. Posted requests and notifications are taken up in the order they came, a
// bounded number of a session at once, and each answer goes on the stream as soon as its
// message is done: answers follow the order in which calls end, not the order of the posts
// (the client matches them by id). A call held for a person's decision gives its place up
// while it waits. Past a bounded backlog a post is refused at once (429, "Retry-After"),
// never held. A ping, a cancellation and the client's answers to our requests are handled at
// once, never queued behind the running calls; a cancellation takes a call that still waits
// out of the queue, so it never runs.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/task_group.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"
#include "http/sse.hpp"
#include "mcp/http_common.hpp"
#include "mcp/server.hpp"

namespace corvd::mcp {

struct SSEServerOptions {
  // Prefix of both paths, e.g. "/sse/github"; "" serves "/sse" and "/message".
  std::string basePath;
  std::string ssePath = "/sse";
  std::string messagePath = "/message";
  // Keep-alive comments on the stream; 0 sends none.
  std::chrono::milliseconds keepAliveInterval{10000};
  std::size_t maxBodyBytes = http::kDefaultMaxBodyBytes;
  HTTPContextFunc contextFunc;
  // Messages of one session handled at once, and the backlog of posted messages not yet
  // handled, by count and by size.
  std::size_t maxRunningPerSession = 8;
  std::size_t maxQueuedPerSession = 256;
  std::size_t maxQueuedBytesPerSession = std::size_t{16} << 20;
  // Calls of one session that wait for a decision without holding a place (each still holds
  // a thread); past this many a waiting call keeps its place.
  std::size_t maxParkedPerSession = 64;
  // What a post refused for a full backlog is told to wait before it tries again.
  std::chrono::seconds retryAfter{1};
  // How long the stream of a refused session stays open for the client's first post.
  std::chrono::milliseconds refusalHold{30000};
};

// The event stream of a session no server will serve, where there is no SSEServer to refuse it
// (its server is not set up): it announces endpoint, where the refusal's reason answers the
// client's first post, and stays open, with keep-alives, until the client leaves or hold passes.
void ServeEndpointOnly(http::ResponseWriter& w, http::Request& req, std::string_view endpoint,
                       std::chrono::milliseconds hold, std::chrono::milliseconds keepAlive);

class SSEServer {
 public:
  // The server must outlive this object, and the HTTP server that serves it must be shut down
  // before it goes away.
  explicit SSEServer(Server& server, SSEServerOptions options = {});
  // Ends every open stream and waits for the calls still running.
  ~SSEServer();
  SSEServer(const SSEServer&) = delete;
  SSEServer& operator=(const SSEServer&) = delete;

  // GET: the event stream of a new session; returns when the stream closes. A session the
  // server refuses (its register hook fails) is served as ServeRefusal serves one.
  void ServeSSE(http::ResponseWriter& w, http::Request& req);
  // GET: the event stream of a session that is not served, for the reason given: it announces
  // its endpoint as any stream does and stays open for refusalHold at most, and every post to it
  // is answered 503 with a JSON-RPC error carrying the reason. A refused stream itself would
  // tell such a client nothing: event-stream clients read no more of a reply than its status.
  void ServeRefusal(http::ResponseWriter& w, http::Request& req, ErrorObject refusal);
  // POST: one message of the session named by the query's sessionId; answered 202 once it is
  // queued and handled in the background, or 429 with "Retry-After" at once when the
  // session's backlog is full.
  void ServeMessage(http::ResponseWriter& w, http::Request& req);

  // Routes GET <base><sse> and POST <base><message> on router.
  void Mount(http::Router& router);
  // A handler that dispatches on the path, for serving without a router.
  http::Handler Handler();

  // The endpoint announced to a session.
  std::string MessageEndpoint(std::string_view sessionId) const;
  // The context the calls of an open session run in (contextFunc's, made from its stream's
  // request); nullopt for a session that is not open.
  std::optional<base::Context> SessionContext(std::string_view sessionId) const;
  std::size_t SessionCount() const;
  void CloseAll();
  // Messages being handled or waiting, over every session.
  std::size_t Pending() const;

  class Session;

 private:
  void Serve(http::ResponseWriter& w, http::Request& req, std::optional<ErrorObject> refusal);
  // Announces the session's endpoint, then writes what the session delivers (with keep-alives)
  // until the client leaves, the session ends or until passes.
  void Stream(http::SSEWriter& sse, Session& session, const base::Context& ctx,
              std::optional<base::Context::Clock::time_point> until);
  // Handles the session's queued messages in order until none is left, or until the message
  // it handles gives its place up.
  void Drain(const std::shared_ptr<Session>& session);
  // The place of a message of session handled by Drain goes to the next in line; false when
  // the session already has as many calls waiting without a place as it may, or the message
  // is done.
  enum class PlaceState { Held, Released, Done };
  bool GiveUpPlace(const std::shared_ptr<Session>& session, PlaceState& place);
  // Starts one more Drain of session, which already counts it among its handlers.
  void StartDrain(const std::shared_ptr<Session>& session);
  // Takes the requests with this id out of the session's queue.
  void DropQueued(Session& session, const RequestId& id);
  void Run(const std::shared_ptr<Session>& session, const Message& msg, const base::Context& ctx);

  Server& server_;
  const SSEServerOptions options_;

  mutable std::mutex mu_;         // sessions_, pending_ and every session's queue
  std::condition_variable idle_;  // pending_ dropped
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  std::size_t pending_ = 0;
  // The handlers of posted messages, each reaped when it ends; last, so that they are joined
  // before the rest goes away.
  base::TaskGroup handlers_;
};

}  // namespace corvd::mcp
