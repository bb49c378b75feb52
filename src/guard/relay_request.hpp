#pragma once
// What of a caller's request goes on with the relay, beside its body: its headers (less what
// belongs to one connection, the guard's own token, and client addresses the guard does not
// believe) and its query (after the operator's, never repeating a name the operator set).
#include <functional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"

namespace corvd::guard {

// Headers that belong to one connection (and those the Connection header names).
bool IsHopByHop(std::string_view name, const http::Headers& h);
// The statuses a streamable HTTP server answers a session it does not know (any more) with.
inline bool SessionRefused(int status) {
  return status == 400 || status == 404;
}
// Of those, the one that says the session is gone (400 may be the request's own fault).
inline bool SessionGone(int status) {
  return status == 404;
}

// Headers a client or a proxy may name a client's address in.
bool IsClientAddressHeader(std::string_view name);

// The request's headers as they go up: hop-by-hop headers and Content-Length left out, an
// "Authorization" for which dropAuthorization answers true left out, "Last-Event-ID" only with
// a session of the caller's own. Client-address headers go on only when a trusted proxy named
// the client (the guard resolved the request's address from them), with the proxy's own address
// appended to X-Forwarded-For; from anyone else they are dropped and X-Forwarded-For names the
// connection's peer alone.
http::Headers RelayHeaders(const http::Request& req, const std::function<bool(std::string_view)>& dropAuthorization,
                           bool ownSession);

// The query the upstream gets: the operator's (from the upstream URL), then the caller's pairs
// whose names the operator's query does not hold (in any separator or escape an upstream may
// read), so a caller can neither repeat nor override one.
std::string RelayQuery(std::string_view operatorQuery, std::string_view callerQuery);

}  // namespace corvd::guard
