#include "server/sandboxed_peer.hpp"

#include "http/reply.hpp"
#include "platform/socket_peer.hpp"

namespace corvd::server {

namespace {

bool ReadOnlyMethod(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

std::optional<int> PeerPid(const http::PeerInfo& peer) {
  if (peer.transport == http::PeerInfo::Transport::Unix) {
    if (peer.cred && peer.cred->pid > 0) return peer.cred->pid;
    return std::nullopt;
  }
  auto row = platform::TCPPeerSocket(peer.localIP, peer.localPort, peer.remoteIP, peer.remotePort);
  if (!row || row->inode == 0) return std::nullopt;
  return platform::ProcessHoldingSocket(row->inode);
}

}  // namespace

bool FromSandboxedPeer(const http::Request& req) {
  auto pid = PeerPid(req.peer);
  return pid && platform::InOtherPIDNamespace(*pid);
}

bool SandboxAllowedWrite(const http::Request& req) {
  return req.path == "/api/tools-governance/check" || req.path == "/api/tools-governance/audit";
}

http::Middleware SandboxedPeerGuard() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      const bool api = req.path == "/api" || req.path.starts_with("/api/");
      // Only writes pay for the peer lookup.
      if (api && !ReadOnlyMethod(req.method) && !SandboxAllowedWrite(req) && FromSandboxedPeer(req)) {
        http::WriteJSONError(w, 403, "forbidden: request from a sandboxed agent");
        return;
      }
      next(w, req);
    };
  };
}

}  // namespace corvd::server
