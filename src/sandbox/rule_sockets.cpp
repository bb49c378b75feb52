// The data folder is hidden whole, at its own path and wherever else a mount shows it. The daemon is reached over TCP
// only, where each request is placed by its peer process: its socket stays out of sight, wherever it lives. No socket
// of a process outside is reachable: the usual folders go whole, the sockets elsewhere one by one (the private /tmp
// holds none of the host's but for the folders bound into it), but for those the user handed in.
#include "base/files.hpp"
#include "base/real_path.hpp"
#include "sandbox/host_sockets.hpp"
#include "sandbox/mount_aliases.hpp"
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void SocketsRule(RuleState& s) {
  const SessionPaths& p = s.p;
  Confinement& c = s.c;
  c.dataDir = p.dataDir;
  c.dataDirAliases = OtherPathsOf(p.dataDir);
  auto hidden = [&](const std::string& f) { return UnderAny(f, c.hidden); };
  if (!p.socket.empty()) {
    const std::string folder = base::Dir(p.socket);
    if (!base::PathUnder(folder, p.dataDir) && !base::PathUnder(folder, "/tmp")) c.hidden.push_back(folder);
  }
  for (const auto& f : SocketFolders(p.runtimeDir)) {
    const std::string real = base::RealPathOf(f);
    if (!base::PathUnder(real, "/tmp") && !base::PathUnder(real, p.dataDir) &&
        std::find(c.hidden.begin(), c.hidden.end(), real) == c.hidden.end())
      c.hidden.push_back(real);
  }
  auto allowed = [&](const std::string& sock) {
    return std::find(p.allowedSockets.begin(), p.allowedSockets.end(), sock) != p.allowedSockets.end();
  };
  for (const auto& sock : p.hostSockets) {
    if (allowed(sock) || base::PathUnder(sock, p.dataDir)) continue;
    if (base::PathUnder(sock, "/tmp") && !UnderAny(sock, c.writable)) continue;
    if (hidden(sock)) continue;
    c.hiddenSockets.push_back(sock);
  }
  c.allowedSockets = p.allowedSockets;
}

}  // namespace corvd::sandbox
