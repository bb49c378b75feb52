#pragma once
// Governance is not the governed agent's to change: a request from inside an exec sandbox may
// read /api but not change it, decide an approval, export the vault key or make the daemon act
// (start a server, fetch from the network). A request is a session's when it comes through the
// session's door (its relay, see sandbox/door.hpp), or from a process in the PID namespace of a
// running exec session; other namespaces (a browser in its own sandbox, say) are ordinary local
// callers. A peer we cannot place gets no more than a sandboxed one.
#include <string>

#include "http/request.hpp"

namespace corvd::server {

enum class PeerPlace { Ordinary, Sandboxed, Unknown };

// Where the request's peer process runs; dataDir holds the records of the running sandboxes.
PeerPlace PlacePeer(const http::Request& req, const std::string& dataDir);

// The state-changing /api routes a sandboxed agent still needs: its tools server's checks.
bool SandboxAllowedWrite(const http::Request& req);

// The /api reads that act or hand out what a sandboxed agent must not have.
bool GuardedRead(const http::Request& req);

http::Middleware SandboxedPeerGuard(std::string dataDir);

}  // namespace corvd::server
