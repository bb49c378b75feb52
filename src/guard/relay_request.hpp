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
// The methods of the protocol itself at a session's path: its messages (POST), its stream (GET)
// and its end (DELETE). A 404 to any other is the upstream's having no route for the method
// ("Cannot PUT /mcp"), and says nothing of the session.
bool IsSessionMethod(std::string_view method);
// Whether an answer at the session's path to a request of the protocol's own methods says the
// session is unknown: a 404, or a 400 whose text says no valid session was given ("Bad Request:
// No valid session ID provided", as servers answer a session they do not hold). Any other 400
// is the request's own fault.
bool SaysSessionUnknown(int status, std::string_view body);
// Whether a refusal of a new session states that the upstream holds as many sessions as it
// may: its text speaks of sessions and of a limit. A rate limit's refusal says nothing of the
// sort.
bool StatesSessionLimit(int status, std::string_view body);
// The reason a refusal's body gives, for its caller to read: a JSON-RPC error's message, a
// JSON object's "error" or "message" text, or the first line of a plain text; control
// characters dropped, at most 512 bytes; "" when it gives none.
std::string RefusalReason(std::string_view body);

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
