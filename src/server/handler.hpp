#pragma once
// The shape of a REST handler and the rows that bind handlers to routes.
//
// A typed handler is a function  Result<Reply> f(const Ctx&, Body)  where Body is a described
// request struct (decoded leniently from the request body, see decode.hpp) or NoBody. The
// adapter decodes, answers a body that does not decode with the route's own failure, runs the
// handler and writes its Reply or Failure. A raw handler (WebSocket upgrade, streams,
// redirects, pages) gets the response writer itself.
//
// Each group file under api/ lists its rows {method, path, handler name, function}: the
// function is bound by the compiler, the name is the route table's and stays greppable.
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"
#include "server/answer.hpp"
#include "server/decode.hpp"

namespace corvd::server {

class Server;

// A handler's view of its request and of the server's services.
class Ctx {
 public:
  Ctx(Server& server, http::Request& req) : server(server), req_(req) {}

  Server& server;

  // The request's context: store calls run under it; background work never does.
  const base::Context& Context() const { return req_.Context(); }
  // A path parameter by name, "" when the route has none of that name.
  std::string_view Param(std::string_view name) const { return req_.Param(name); }
  // The first value of a query key; "" when absent.
  std::string Query(std::string_view key) const;
  // A switch that is on only for the exact text "true".
  bool QuerySwitch(std::string_view key) const;
  // A switch that is on unless its text is exactly "false" (absent: on).
  bool QuerySwitchDefaultOn(std::string_view key) const;
  http::Request& HTTP() const { return req_; }

 private:
  http::Request& req_;
};

// The request type of handlers that read no body.
struct NoBody {};

// The failure a route answers for a body that does not decode, as most routes word it.
Failure BadBody();

// Logs a server failure (5xx) with the request's method and path, the reply's text and its
// cause, so that a fixed reply ("db error") does not hide why; other failures are the caller's.
void LogServerFailure(const http::Request& r, const Failure& f);

// A raw handler's failure, logged as the typed adapter logs one (see LogServerFailure), then written.
void AnswerFailure(const Ctx& c, http::ResponseWriter& w, const Failure& f);

// A handler bound to the server it serves.
using BoundHandler = std::function<void(Server&, http::ResponseWriter&, http::Request&)>;

struct Row {
  std::string_view method;
  std::string_view path;
  std::string_view handler;
  BoundHandler fn;
  // The route's own body limit, or a handler that reads the body itself.
  http::RouteOptions opts = {};
};

template <class Body>
BoundHandler Typed(Result<Reply> (*fn)(const Ctx&, Body), Failure onBadBody = BadBody()) {
  return [fn, onBadBody = std::move(onBadBody)](Server& s, http::ResponseWriter& w, http::Request& r) {
    Ctx ctx(s, r);
    // A handler that only reads its body takes it by const reference.
    std::remove_cvref_t<Body> body{};
    if constexpr (!std::is_same_v<std::remove_cvref_t<Body>, NoBody>) {
      if (!DecodeBody(r.Body(), body)) {
        WriteFailure(w, onBadBody);
        return;
      }
    }
    auto result = fn(ctx, std::move(body));
    if (!result) LogServerFailure(r, result.error());
    Answer(w, result);
  };
}

BoundHandler Raw(void (*fn)(const Ctx&, http::ResponseWriter&));

}  // namespace corvd::server
