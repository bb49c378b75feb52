#pragma once
// Small helpers for common answers.
#include <boost/json/value.hpp>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace corvd::http {

// Status, Content-Type "application/json" and the value in the system's JSON form with one
// trailing line feed.
void WriteJSON(ResponseWriter& w, int status, const boost::json::value& v);
// Status and {"error": message}.
void WriteJSONError(ResponseWriter& w, int status, std::string_view message);
// A plain-text error: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the message and a line feed.
void WriteError(ResponseWriter& w, int status, std::string_view message);
// A redirect to location with a short body.
void Redirect(ResponseWriter& w, const Request& req, std::string_view location, int status);

// The default 404 answer: "404 page not found".
void NotFoundHandler(ResponseWriter& w, Request& req);

}  // namespace corvd::http
