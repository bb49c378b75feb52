#pragma once
// The legacy SSE transport, server side. A GET of the event stream opens a session: its first
// event, "endpoint", names the path to POST messages to ("<base><message>?sessionId=<id>");
// every reply and notification then travels on the stream as a "message" event. The session
// is registered when the stream opens and unregistered when it closes, which cancels the calls
// still running in it.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"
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
};

class SSEServer {
 public:
  // The server must outlive this object, and the HTTP server that serves it must be shut down
  // before it goes away.
  explicit SSEServer(Server& server, SSEServerOptions options = {});
  // Ends every open stream and waits for the calls still running.
  ~SSEServer();
  SSEServer(const SSEServer&) = delete;
  SSEServer& operator=(const SSEServer&) = delete;

  // GET: the event stream of a new session; returns when the stream closes.
  void ServeSSE(http::ResponseWriter& w, http::Request& req);
  // POST: one message of the session named by the query's sessionId; answered 202 at once,
  // handled in the background.
  void ServeMessage(http::ResponseWriter& w, http::Request& req);

  // Routes GET <base><sse> and POST <base><message> on router.
  void Mount(http::Router& router);
  // A handler that dispatches on the path, for serving without a router.
  http::Handler Handler();

  // The endpoint announced to a session.
  std::string MessageEndpoint(std::string_view sessionId) const;
  std::size_t SessionCount() const;
  void CloseAll();

  class Session;

 private:
  void Run(const std::shared_ptr<Session>& session, const Message& msg, const base::Context& ctx);

  Server& server_;
  const SSEServerOptions options_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  std::size_t running_ = 0;
};

}  // namespace corvd::mcp
