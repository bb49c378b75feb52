#pragma once
// The confinement of one exec session: what its agent may write, what stays read-only inside
// the writable folders, and what must stay reachable.
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace corvd::sandbox {

struct SessionPaths {
  std::string home;
  std::string dataDir;
  std::string projectRoot;
  std::string gitRoot;
  std::string workspace;  // the shadow workspace, "" without one
  std::string program;    // corvd itself (the agent's AI client starts tools-serve and the shim)
  std::string agent;      // the agent's program, resolved
  std::string tty;
  std::string socket;                       // the daemon's local socket, wherever it lives
  std::vector<std::string> extraWritable;   // setting sandbox.writable_paths
  std::string runtimeDir;                   // $XDG_RUNTIME_DIR, hidden with the host's other sockets
  std::vector<std::string> hostSockets;     // the sockets the kernel lists (ListedSockets)
  std::vector<std::string> allowedSockets;  // handed in by the user (--allow-socket)
};

// The names, below a project, its git root or the home folder, that an AI client reads its MCP
// server entries or hooks from.
const std::vector<std::string>& ClientFileNames();
// Those names in the home folder and the project folders, with every settings*.json present in
// a .claude folder: read-only inside the sandbox whether or not they exist.
std::vector<std::string> ClientFiles(const std::string& home, const std::vector<std::string>& projectFolders);

// The agents' own state folders below the home folder, writable by default so they can run.
std::vector<std::string> AgentStateFolders(const std::string& home);
// The client files and the project's governance pointers: read-only inside the sandbox, so the
// agent cannot rewire itself, or the next unsandboxed start of a client, around the gateway.
std::vector<std::string> ProtectedFiles(const std::string& home, const std::vector<std::string>& projectFolders);

Confinement SessionConfinement(const SessionPaths& p);

}  // namespace corvd::sandbox
