/*
 * Reads query switches by exact text and reports handler failures: AnswerFailure logs first,
 * through the same LogServerFailure that the typed adapter calls, then writes the reply.
 */
#include "server/handler.hpp"

#include "base/log.hpp"

namespace corvd::server {

std::string Ctx::Query(std::string_view key) const {
  return req_.QueryValue(key);
}

bool Ctx::QuerySwitch(std::string_view key) const {
  return Query(key) == "true";
}

bool Ctx::QuerySwitchDefaultOn(std::string_view key) const {
  return Query(key) != "false";
}

Failure BadBody() {
  return Plain(base::ErrorKind::InvalidArgument, "invalid request body");
}

void LogServerFailure(const http::Request& r, const Failure& f) {
  const int status = f.Status();
  if (status < 500) return;
  base::log::Printf("rest: {} {}: {} {}{}", r.method, r.path, status, f.message,
                    f.cause.empty() ? std::string() : " (cause: " + f.cause + ")");
}

void AnswerFailure(const Ctx& c, http::ResponseWriter& w, const Failure& f) {
  LogServerFailure(c.HTTP(), f);
  WriteFailure(w, f);
}

BoundHandler Raw(void (*fn)(const Ctx&, http::ResponseWriter&)) {
  // The Ctx is a temporary that refers to the server and the request, so fn must not keep its
  // address after returning.
  return [fn](Server& s, http::ResponseWriter& w, http::Request& r) { fn(Ctx(s, r), w); };
}

}  // namespace corvd::server
