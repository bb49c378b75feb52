#pragma once
// The HTTP server settings every serving mode of the guard shares (plain and both TLS modes):
// read time-out 15 s, idle time-out 60 s, no write time-out beyond the server's own progress
// deadline (event streams stay open), connections capped per peer address (an IPv6 address with
// the rest of its /64; a connection over the cap is answered 429 "Corvendal Guard: too many open
// connections" and closed), a trusted proxy's address with an allowance of its own past that
// cap, and request heads and bodies read off the workers up to the longest any guard route
// reads, within a budget of bytes held, so a client that stalls its request holds no worker and
// stalled requests together hold no more than the budget (and a few KiB each). Besides: the
// connections, threads and streams of the whole server bounded (what the open-file limit
// allows), the last connections kept for the operator and signed-in callers, and replies that
// wait for slow readers held to a least pace and, together, to a budget of their own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
  // Connections open at once (0: no limit), and of them those kept for requests reserveAdmits
  // lets in (the operator, signed-in callers).
  std::size_t maxConns = 0;
  std::size_t reservedConns = 0;
  std::function<bool(const http::Request&)> reserveAdmits;
  // Threads serving connections in all, and long-lived streams on each listener (0: the HTTP
  // server's defaults).
  int maxWorkers = 0;
  std::size_t maxStreams = 0;
  // What replies waiting for their readers may hold together, and the least pace at which a
  // reader must take a reply that waits (past a grace of 10 s), else it is disconnected.
  std::size_t replyBudget = std::size_t{256} << 20;
  std::size_t minReplyBytesPerSecond = 16 << 10;
};

// What the guard may hold at once within its open-file limit: connections, calls in flight to
// the upstream, long-lived streams on a listener, threads; and the places kept of each for the
// operator and signed-in callers. A connection costs one descriptor, a call about four more
// (the upstream's socket, the HTTP client's wake-up pair, its worker's wait set), a thread one.
struct ResourceBounds {
  std::size_t conns = 0;
  std::size_t reservedConns = 0;
  std::size_t calls = 0;
  std::size_t reservedCalls = 0;
  std::size_t streams = 0;
  int workers = 0;
};
// The bounds for openFiles descriptors; conns and calls, when not 0, are the operator's own
// (the rest follows from them).
ResourceBounds BoundsFor(uint64_t openFiles, std::size_t conns = 0, std::size_t calls = 0);

http::ServerOptions GuardServerOptions(const ServingLimits& limits, base::Context stop = base::Context::Background());

// The answer to a connection over its address's cap.
http::Response TooManyConnections();
// 503 with Retry-After and a JSON-RPC error (kCodeBusy) with this message.
http::Response Busy(std::string_view message);

}  // namespace corvd::guard
