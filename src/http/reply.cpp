/*
 * Builds small complete answers on a ResponseWriter, setting headers before the status and the
 * status before the body. WriteJSONError wraps its message and goes through WriteJSON, and
 * NotFoundHandler goes through WriteError. The result of each body write is dropped, so callers do
 * not learn of a failed one.
 */
#include "http/reply.hpp"

#include "base/json.hpp"
#include "base/strings.hpp"
#include "http/response.hpp"

namespace corvd::http {

void WriteJSON(ResponseWriter& w, int status, const boost::json::value& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::MarshalLine(v));
}

void WriteJSONError(ResponseWriter& w, int status, std::string_view message) {
  boost::json::object o;
  o["error"] = message;
  WriteJSON(w, status, o);
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  // A length set earlier for another body would not match this text.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& req, std::string_view location, int status) {
  w.Header().Set("Location", std::string(location));
  // A Content-Type already set suppresses the body here; otherwise HEAD gets the type alone and
  // GET both.
  bool hadType = w.Header().Has("Content-Type");
  if (!hadType && (req.method == "GET" || req.method == "HEAD"))
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!hadType && req.method == "GET") {
    std::string body = "<a href=\"" + base::HTMLEscape(location);
    body += "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    (void)w.Write(body);
  }
}

void NotFoundHandler(ResponseWriter& w, Request&) {
  WriteError(w, 404, "404 page not found");
}

}  // namespace corvd::http
