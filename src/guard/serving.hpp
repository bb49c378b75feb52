#pragma once
// The HTTP server settings every serving mode of the guard shares (plain and both TLS modes):
// read time-out 15 s, idle time-out 60 s, no write time-out beyond the server's own progress
// deadline (event streams stay open), connections capped per peer address, and request bodies
// read off the workers up to the longest any guard route reads, so a client that stalls its
// body holds no worker.
#include <cstddef>

#include "base/context.hpp"
#include "http/server.hpp"

namespace corvd::guard {

// The longest request body any route of the guard reads.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

// maxConnsPerIP: open connections one peer address may hold (0: no limit); a trusted proxy's
// connections leave its count once they name a client (ForwardedClientCap).
http::ServerOptions GuardServerOptions(std::size_t maxConnsPerIP, base::Context stop = base::Context::Background());

}  // namespace corvd::guard
