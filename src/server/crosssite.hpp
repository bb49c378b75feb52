#pragma once
// Refusal of cross-site requests and of peers that are not the daemon's own user.
#include <functional>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"

namespace corvd::server {

// On /api and /agent: a request whose Origin is present and is not the daemon's own origin
// (http://localhost:PORT or http://127.0.0.1:PORT), or whose Sec-Fetch-Site is "cross-site" or
// "same-site", gets 403. Top-level navigations (Sec-Fetch-Site "none") pass.
http::Middleware CrossSiteGuard(std::function<int()> boundPort);
bool CrossSiteRefused(const http::Request& req, int port);

// The accept hook of the daemon's listeners: only the user that runs the daemon may connect.
// Unix socket: the peer's SO_PEERCRED uid. Loopback TCP: the owner of the peer's socket
// (looked up in /proc/net/tcp and tcp6). Other addresses are refused, except allowedRemoteIP
// (the WSL2 host, when set).
std::function<std::optional<http::Response>(const http::PeerInfo&)> SameUserOnly(std::string allowedRemoteIP = {});

// The uid owning the TCP socket whose local end is (ip, port) and remote end (peerIP, peerPort).
std::optional<uint32_t> TCPSocketOwner(const std::string& ip, uint16_t port, const std::string& peerIP,
                                       uint16_t peerPort);

}  // namespace corvd::server
