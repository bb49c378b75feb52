#include "server/sandboxed_peer.hpp"

#include <vector>

#include "http/reply.hpp"
#include "platform/socket_peer.hpp"
#include "sandbox/door.hpp"
#include "sandbox/sandbox_record.hpp"

namespace corvd::server {

namespace {

bool ReadOnlyMethod(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

// A request belongs to an exec session by its door: whatever the session's relay sends is the
// session's, however the connection reached the relay. The daemon's other listeners place a peer
// by the processes holding its socket, as a second line (a sandbox has no route to them).
PeerPlace PlaceUnixPeer(const http::PeerInfo& peer, const sandbox::RunningSandboxes& running) {
  if (!peer.cred || peer.cred->pid <= 0) return PeerPlace::Unknown;
  const int pid = peer.cred->pid;
  if (running.doors.contains(pid)) return PeerPlace::Sandboxed;
  const std::string ns = platform::PIDNamespaceOf(pid);
  if (ns.empty()) return PeerPlace::Unknown;
  return running.namespaces.contains(ns) ? PeerPlace::Sandboxed : PeerPlace::Ordinary;
}

// Over TCP: a socket no process holds (closed, or handed on and closed) cannot be placed; one
// that a process of a running sandbox holds, in any thread's descriptor table, is the sandbox's.
// Only the sandboxes' own processes are read, so the cost does not grow with the machine's.
PeerPlace PlaceTCPPeer(const http::PeerInfo& peer, const sandbox::RunningSandboxes& running) {
  auto row = platform::TCPPeerSocket(peer.localIP, peer.localPort, peer.remoteIP, peer.remotePort);
  if (!row || row->inode == 0) return PeerPlace::Unknown;
  for (int init : running.inits)
    for (int pid : platform::ProcessTree(init))
      if (running.doors.contains(pid) || platform::HoldsSocket(pid, row->inode)) return PeerPlace::Sandboxed;
  for (int door : running.doors)
    if (platform::HoldsSocket(door, row->inode)) return PeerPlace::Sandboxed;
  return PeerPlace::Ordinary;
}

}  // namespace

PeerPlace PlacePeer(const http::Request& req, const std::string& dataDir) {
  // Only the host the network allowance admits (WSL2's) reaches us from outside loopback; no
  // process of ours can send from its address.
  if (req.peer.transport == http::PeerInfo::Transport::Tcp && !platform::IsLoopbackIP(req.peer.remoteIP))
    return PeerPlace::Ordinary;
  // A session's door relay, even one whose session ended while its request was on the way.
  if (req.peer.transport == http::PeerInfo::Transport::Unix && req.peer.cred && req.peer.cred->pid > 0 &&
      sandbox::IsDoorRelay(req.peer.cred->pid))
    return PeerPlace::Sandboxed;
  const auto running = sandbox::FindRunningSandboxes(dataDir);
  // No session runs, so no request can be one's: a session records itself before its agent runs.
  if (running.Empty()) return PeerPlace::Ordinary;
  return req.peer.transport == http::PeerInfo::Transport::Unix ? PlaceUnixPeer(req.peer, running)
                                                               : PlaceTCPPeer(req.peer, running);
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
