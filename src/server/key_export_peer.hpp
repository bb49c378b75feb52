#pragma once
// Who may take the vault key: only a peer whose user the daemon checked, on this machine.
#include "http/request.hpp"

namespace corvd::server {

// True for the Unix socket when the peer runs as the daemon's user, and for loopback TCP when
// the peer's socket belongs to that user. A peer on another address (the WSL2 host, which the
// listener lets through without knowing its user) is refused.
bool KeyExportPeerAllowed(const http::PeerInfo& peer);

}  // namespace corvd::server
