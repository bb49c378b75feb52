/*
 * Answers HTTP requests with JSON-RPC messages and errors, and turns a body that is too large or
 * unreadable into such an error.
 */
#include "mcp/http_common.hpp"

#include <fmt/format.h>

namespace corvd::mcp {

void WriteJSONMessage(http::ResponseWriter& w, int status, const Message& m) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(EncodeMessage(m));
}

void WriteJSONRPCError(http::ResponseWriter& w, int status, int64_t code, std::string_view message) {
  WriteJSONMessage(w, status, MakeError({}, code, std::string(message)));
}

bool LoadBodyOrAnswer(http::Request& req, http::ResponseWriter& w, std::size_t limit) {
  // A body loaded earlier is not read again; only its size is compared, and one over the limit
  // falls through to the 413 below.
  if (req.BodyLoaded()) {
    if (req.Body().size() <= limit) return true;
  } else if (auto st = req.LoadBody(limit); st) {
    return true;
  } else if (!http::IsBodyTooLarge(st.error())) {
    WriteJSONRPCError(w, 400, kParseError, fmt::format("Parse error: {}", st.error().Message()));
    return false;
  }
  WriteJSONRPCError(w, 413, kInvalidRequest, fmt::format("Invalid Request: body exceeds the limit of {} bytes", limit));
  return false;
}

}  // namespace corvd::mcp
