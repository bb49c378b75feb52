#include "server/sandboxed_peer.hpp"

#include <vector>

#include "http/reply.hpp"
#include "platform/socket_peer.hpp"
#include "sandbox/sandbox_record.hpp"

namespace corvd::server {

namespace {

bool ReadOnlyMethod(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

// The processes on the other end. Over TCP every holder of the peer's socket counts, so a
// connection handed on or left behind by a process that ended is not taken for someone else's.
// Empty when the peer cannot be found (it closed the connection, say).
std::vector<int> PeerProcesses(const http::PeerInfo& peer) {
  if (peer.transport == http::PeerInfo::Transport::Unix) {
    if (peer.cred && peer.cred->pid > 0 && !platform::PIDNamespaceOf(peer.cred->pid).empty()) return {peer.cred->pid};
    return {};
  }
  auto row = platform::TCPPeerSocket(peer.localIP, peer.localPort, peer.remoteIP, peer.remotePort);
  if (!row || row->inode == 0) return {};
  return platform::ProcessesHoldingSocket(row->inode);
}

}  // namespace

PeerPlace PlacePeer(const http::Request& req, const std::string& dataDir) {
  // Only the host the network allowance admits (WSL2's) reaches us from outside loopback; no
  // process of ours can send from its address.
  if (req.peer.transport == http::PeerInfo::Transport::Tcp && !platform::IsLoopbackIP(req.peer.remoteIP))
    return PeerPlace::Ordinary;
  const auto pids = PeerProcesses(req.peer);
  if (pids.empty()) return PeerPlace::Unknown;
  const auto sandboxes = sandbox::RunningSandboxNamespaces(dataDir);
  bool placed = false;
  for (int pid : pids) {
    const std::string ns = platform::PIDNamespaceOf(pid);
    if (ns.empty()) continue;
    if (sandboxes.contains(ns)) return PeerPlace::Sandboxed;
    placed = true;
  }
  return placed ? PeerPlace::Ordinary : PeerPlace::Unknown;
}

bool SandboxAllowedWrite(const http::Request& req) {
  return req.method == "POST" &&
         (req.path == "/api/tools-governance/check" || req.path == "/api/tools-governance/audit");
}

namespace {

bool GuardedPath(std::string_view p) {
  if (p == "/api/approvals" || p.starts_with("/api/approvals/")) return true;
  if (p == "/api/settings/vault-key-export" || p == "/api/registry/check-updates") return true;
  if (p.starts_with("/api/logos/")) return true;
  // /api/servers/{id}/probe and /tools start the server to ask it.
  return p.starts_with("/api/servers/") && (p.ends_with("/probe") || p.ends_with("/tools"));
}

}  // namespace

bool GuardedRead(const http::Request& req) {
  // Routes are matched on the path as sent, the rest reads it decoded: either form counts.
  return GuardedPath(req.path) || GuardedPath(req.rawPath);
}

http::Middleware SandboxedPeerGuard(std::string dataDir) {
  return [dataDir = std::move(dataDir)](http::Handler next) -> http::Handler {
    return [next = std::move(next), dataDir](http::ResponseWriter& w, http::Request& req) {
      auto underApi = [](std::string_view p) { return p == "/api" || p.starts_with("/api/"); };
      const bool api = underApi(req.path) || underApi(req.rawPath);
      // Plain reads do not pay for the peer lookup.
      const bool guarded = api && !SandboxAllowedWrite(req) && (!ReadOnlyMethod(req.method) || GuardedRead(req));
      if (guarded) {
        switch (PlacePeer(req, dataDir)) {
          case PeerPlace::Sandboxed:
            http::WriteJSONError(w, 403, "forbidden: request from a sandboxed agent");
            return;
          case PeerPlace::Unknown:
            http::WriteJSONError(w, 403, "forbidden: the requesting process cannot be identified");
            return;
          case PeerPlace::Ordinary:
            break;
        }
      }
      next(w, req);
    };
  };
}

}  // namespace corvd::server
