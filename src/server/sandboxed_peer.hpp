#pragma once
// Governance is not the governed agent's to change: a request from inside an exec sandbox may
// read /api but not change it, decide an approval, export the vault key or make the daemon act
// (start a server, fetch from the network). Sessions reach the daemon through their doors (see
// sandbox/door.hpp), whose relays connect to a listener of the daemon's own that nothing else
// uses: everything accepted there is a session's, told once, when the connection is accepted,
// by the relay that made it, and refused whatever it asks once that session has ended. On the
// daemon's other listeners a request is a session's when it comes from a process in the PID
// namespace of a running exec session (a second line: a sandbox has no way to them); other
// namespaces (a browser in its own sandbox, say) are ordinary local callers. A peer we cannot
// place gets no more than a sandboxed one.
#include <functional>
#include <string>

#include "http/request.hpp"

namespace corvd::server {

enum class PeerPlace { Ordinary, Sandboxed, Unknown };

// The name of the daemon's door listener (http::PeerInfo::listener).
inline constexpr const char* kDoorListener = "door";

// The identify hook of the daemon's listeners: a connection on the door listener is the
// session whose running sandbox's relay made it ("" when none: refused whatever it asks).
std::function<std::string(const http::PeerInfo&)> DoorSessionOf(std::string dataDir);

// Where the request's peer process runs (the daemon's ordinary listeners); dataDir holds the
// records of the running sandboxes.
PeerPlace PlacePeer(const http::Request& req, const std::string& dataDir);

// The state-changing /api routes a sandboxed agent still needs: its tools server's checks.
bool SandboxAllowedWrite(const http::Request& req);

// The /api reads that act or hand out what a sandboxed agent must not have.
bool GuardedRead(const http::Request& req);

http::Middleware SandboxedPeerGuard(std::string dataDir);

}  // namespace corvd::server
