#pragma once
// The streamable HTTP transport, server side. POST carries client messages (a request is
// answered with JSON, or with an SSE-framed stream when the server sends notifications while
// it works); GET opens the server-to-client stream; DELETE ends the session.
//
// Stateful: the answer to initialize carries a new Mcp-Session-Id that later requests must
// send; sessions idle past the limit are ended by a sweeper, which runs the unregister hooks.
// Stateless: no session ids; every POST is served on its own, GET and DELETE are refused.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"
#include "mcp/http_common.hpp"
#include "mcp/server.hpp"

namespace corvd::mcp {

struct StreamableHTTPOptions {
  bool stateless = false;
  // Keep-alive comments on an open GET stream; 0 sends none.
  std::chrono::milliseconds heartbeatInterval{30000};
  // A session without requests for this long is ended; 0 keeps sessions until DELETE.
  std::chrono::milliseconds sessionIdleTimeout{300000};
  // How often the sweeper looks; 0 picks a quarter of the idle limit, at most 30 s.
  std::chrono::milliseconds sweepInterval{0};
  std::size_t maxBodyBytes = http::kDefaultMaxBodyBytes;
  HTTPContextFunc contextFunc;
};

class StreamableHTTPServer {
 public:
  // The server must outlive this object, and the HTTP server that serves it must be shut down
  // before it goes away.
  explicit StreamableHTTPServer(Server& server, StreamableHTTPOptions options = {});
  // Ends every session it holds (running the unregister hooks) and stops the sweeper.
  ~StreamableHTTPServer();
  StreamableHTTPServer(const StreamableHTTPServer&) = delete;
  StreamableHTTPServer& operator=(const StreamableHTTPServer&) = delete;

  // Serves any method; reads the body itself, within maxBodyBytes.
  void ServeHTTP(http::ResponseWriter& w, http::Request& req);
  // A handler that serves through this object (which must outlive it).
  http::Handler Handler();
  // Routes every method of pattern to Handler, leaving the body to it (so that an oversized
  // body is answered 413 with a JSON-RPC error).
  void Mount(http::Router& router, std::string_view pattern);

  std::size_t SessionCount() const;
  // The context of the request that opened an open session (its handler context); nullopt for
  // a session that is not open.
  std::optional<base::Context> SessionContext(std::string_view sessionId) const;
  // Ends every session now.
  void CloseAll();

  class Session;

 private:
  void Post(http::ResponseWriter& w, http::Request& req);
  void Get(http::ResponseWriter& w, http::Request& req);
  void Delete(http::ResponseWriter& w, http::Request& req);
  std::shared_ptr<Session> Lookup(http::ResponseWriter& w, const http::Request& req);
  base::Context HandlerContext(const http::Request& req) const;
  void SweepLoop(std::stop_token st);
  void Sweep();

  Server& server_;
  const StreamableHTTPOptions options_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;

  std::mutex sweepMu_;
  std::condition_variable_any sweepCv_;
  std::jthread sweeper_;
};

}  // namespace corvd::mcp
