#pragma once
// The guard's JSON-RPC error replies.
#include <boost/json/value.hpp>
#include <string_view>

#include "guard/upstream_sessions.hpp"
#include "http/response_writer.hpp"

namespace corvd::guard {

inline constexpr int kCodeUpstream = -32001;
inline constexpr int kCodeApprovalTimeout = -32004;
inline constexpr int kCodeToolNotFound = -32005;
inline constexpr int kCodeApprovalDenied = -32006;
inline constexpr int kCodeRateLimited = -32007;
inline constexpr int kCodeIPDenied = -32008;
// Host or Origin names another site.
inline constexpr int kCodeForbidden = -32600;

// Sets "Content-Type: application/json", the status, then
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}} and a line feed.
void WriteJSONRPCError(http::ResponseWriter& w, int status, const boost::json::value& id, int code,
                       std::string_view message);

// A caller past the upstream sessions' bounds: 429 (-32007) or 503 (-32001) with why, under
// its own id, "Retry-After: 60".
void WriteSessionRefusal(http::ResponseWriter& w, const SessionRefusal& refusal, const boost::json::value& id);

}  // namespace corvd::guard
