#include "server/sandboxed_peer.hpp"

#include <vector>

#include "gateway/context.hpp"
#include "http/reply.hpp"
#include "platform/socket_peer.hpp"
#include "sandbox/sandbox_record.hpp"

namespace corvd::server {

namespace {

bool ReadOnlyMethod(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

// A peer process that cannot be read (gone, or in a PID namespace we cannot see) is never taken
// for an ordinary caller.
PeerPlace PlaceUnixPeer(const http::PeerInfo& peer, const std::string& dataDir) {
  if (!peer.cred || peer.cred->pid <= 0) return PeerPlace::Unknown;
  const int pid = peer.cred->pid;
  const std::string ns = platform::PIDNamespaceOf(pid);
  if (ns.empty()) return PeerPlace::Unknown;
  const auto running = sandbox::FindRunningSandboxes(dataDir);
  return running.doors.contains(pid) || running.namespaces.contains(ns) ? PeerPlace::Sandboxed : PeerPlace::Ordinary;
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
  if (req.peer.transport == http::PeerInfo::Transport::Unix) return PlaceUnixPeer(req.peer, dataDir);
  // Only the host the network allowance admits (WSL2's) reaches us from outside loopback; no
  // process of ours can send from its address.
  if (!platform::IsLoopbackIP(req.peer.remoteIP)) return PeerPlace::Ordinary;
  const auto running = sandbox::FindRunningSandboxes(dataDir);
  // No session runs, so no request can be one's: a session records itself before its agent runs.
  if (running.Empty()) return PeerPlace::Ordinary;
  return PlaceTCPPeer(req.peer, running);
}

std::function<std::string(const http::PeerInfo&)> DoorSessionOf(std::string dataDir) {
  return [dataDir = std::move(dataDir)](const http::PeerInfo& peer) -> std::string {
    if (peer.listener != kDoorListener || !peer.cred) return "";
    return sandbox::SessionOfDoorRelay(dataDir, peer.cred->pid);
  };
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
      const bool guarded = api && !SandboxAllowedWrite(req) && (!ReadOnlyMethod(req.method) || GuardedRead(req));
      if (req.peer.listener == kDoorListener) {
        // What a door connection sends is its session's, read while the session runs or not:
        // once it has ended, nothing of it is served (a tool call no more than a change).
        if (req.peer.identity.empty() || !sandbox::SandboxRunning(dataDir, req.peer.identity)) {
          http::WriteJSONError(w, 403, "forbidden: the exec session has ended");
          return;
        }
        if (guarded) {
          http::WriteJSONError(w, 403, "forbidden: request from a sandboxed agent");
          return;
        }
        // Every road on from here that reaches a tool is governed as this session.
        req.SetContext(gateway::WithDoorSession(req.Context(), req.peer.identity));
        next(w, req);
        return;
      }
      // Plain reads do not pay for the peer lookup.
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
