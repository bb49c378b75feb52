#pragma once
// How a client session arrives: from the local user's own programs (a shim, a client on this
// machine), or from the network through a proxy (the remote guard, or any other that names a
// client or itself). A server's session places are kept apart by arrival, so callers from the
// network cannot take the places the local user's own clients need.
#include <string_view>

#include "base/context.hpp"
#include "http/request.hpp"

namespace corvd::gateway {

enum class Arrival { Local, Remote };

// Remote when the request went through a proxy: it carries "Via" (the guard sends it on every
// request) or a header that names a client ("Forwarded", "X-Forwarded-For", "X-Real-IP", ...).
// A caller can make itself remote, never local: a proxy adds these, none takes them away. A
// forwarder that adds nothing (a bare TCP tunnel) cannot be told from a local client.
Arrival ArrivalOf(const http::Request& req);
// The header that makes req remote, as it is written in the list ArrivalOf reads; "" for a
// local one. A refusal names it, so that a client refused for its own "Via" can tell why.
std::string_view RemoteHeaderOf(const http::Request& req);

// The arrival carried in a request's context to the session it opens (Local when none is).
base::Context WithArrival(const base::Context& ctx, Arrival arrival);
Arrival ArrivalFromContext(const base::Context& ctx);
// The arrival of req with the header that made it remote, carried in its context.
base::Context WithArrivalOf(const base::Context& ctx, const http::Request& req);
// That header; "" when none was carried.
std::string_view RemoteHeaderFromContext(const base::Context& ctx);

std::string_view ArrivalName(Arrival arrival);

}  // namespace corvd::gateway
