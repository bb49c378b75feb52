#pragma once
// The HTTP server settings every serving mode of the guard shares (plain and both TLS modes):
// read time-out 15 s, idle time-out 60 s, no write time-out beyond the server's own progress
// deadline (event streams stay open), connections capped per peer address (a connection over
// the cap is answered 429 "Corvendal Guard: too many open connections" and closed), a trusted
// proxy's address with an allowance of its own past that cap, and request bodies read off the
// workers up to the longest any guard route reads, within a budget of bytes held, so a client
// that stalls its body holds no worker and stalled bodies together hold no more than the budget.
#include <cstddef>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "http/server.hpp"

namespace corvd::guard {

// The longest request body any route of the guard reads.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

struct ServingLimits {
  // Open connections one peer address may hold (0: no limit); a trusted proxy's connections
  // leave its count once they name a client (ForwardedClientCap).
  std::size_t maxConnsPerIP = 64;
  // Connections a trusted proxy's address may open past maxConnsPerIP, each until its request
  // names a client (one that names none then needs a place under the cap).
  std::size_t proxyAllowance = 1024;
  // Whether an address is a trusted proxy's (ClientAddress::Trusted); none when unset.
  std::function<bool(const std::string& ip)> isProxy;
  // What requests still being read (headers and bodies) may hold together.
  std::size_t bodyBudget = std::size_t{256} << 20;
};

http::ServerOptions GuardServerOptions(const ServingLimits& limits, base::Context stop = base::Context::Background());

// The answer to a connection over its address's cap.
http::Response TooManyConnections();

}  // namespace corvd::guard
