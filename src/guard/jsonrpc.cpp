/*
 * Builds JSON-RPC error replies as one line of JSON. WriteSessionRefusal sets its extra header
 * first, because WriteJSONRPCError then writes the status and the body.
 */
#include "guard/jsonrpc.hpp"

#include <string>

#include "base/json.hpp"

namespace corvd::guard {

void WriteJSONRPCError(http::ResponseWriter& w, int status, const boost::json::value& id, int code,
                       std::string_view message) {
  boost::json::object err;
  err["code"] = code;
  err["message"] = message;
  boost::json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["error"] = std::move(err);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::MarshalLine(o));
}

void WriteSessionRefusal(http::ResponseWriter& w, const SessionRefusal& refusal, const boost::json::value& id) {
  w.Header().Set("Retry-After", std::to_string(refusal.retryAfter));
  // Only 429 maps to the rate-limit code; any other refusal status is reported as an upstream
  // error.
  WriteJSONRPCError(w, refusal.status, id, refusal.status == 429 ? kCodeRateLimited : kCodeUpstream, refusal.why);
}

}  // namespace corvd::guard
