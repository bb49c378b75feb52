#pragma once
// Governance is not the governed agent's to change: a request from inside an exec sandbox (a
// peer process in another PID namespace than the daemon's) may read /api but not change it.
#include <optional>

#include "http/request.hpp"

namespace corvd::server {

http::Middleware SandboxedPeerGuard();

// True when the request's peer process runs in another PID namespace than ours.
bool FromSandboxedPeer(const http::Request& req);

// The state-changing /api routes a sandboxed agent still needs: its tools server's checks.
bool SandboxAllowedWrite(const http::Request& req);

}  // namespace corvd::server
