#pragma once
// The confinement of one exec session: what its agent may write, what stays read-only inside
// the writable folders, and what must stay reachable.
#include <string>
#include <vector>

#include "sandbox/git_folders.hpp"
#include "sandbox/sandbox.hpp"

namespace corvd::sandbox {

struct SessionPaths {
  std::string home;
  std::string dataDir;
  std::string projectRoot;
  std::string gitRoot;
  std::string workspace;                    // the shadow workspace, "" without one
  std::string program;                      // corvd itself (the agent's AI client starts tools-serve and the shim)
  std::string agent;                        // the agent's program, resolved
  std::string socket;                       // the daemon's local socket, wherever it lives
  std::vector<std::string> extraWritable;   // setting sandbox.writable_paths
  std::string runtimeDir;                   // $XDG_RUNTIME_DIR, hidden with the host's other sockets
  std::vector<std::string> hostSockets;     // the sockets the kernel lists (ListedSockets)
  std::vector<std::string> allowedSockets;  // handed in by the user (--allow-socket)
  // The MCP configuration files of the clients the system knows, wherever they live, and the
  // names below a project they read theirs from.
  std::vector<std::string> clientConfigFiles;
  std::vector<std::string> clientProjectNames;
  std::vector<std::string> keptCaches;  // folders below ~/.cache whose writes outlive the session
  // The session's folder for what the agent writes to ~/.cache; "" gives it an empty cache.
  std::string cacheLayer;
  // The session's folder for the shadows of the git folders below the writable folders (made by
  // SessionConfinement); "" leaves them as they are, but for their config and hooks.
  std::string gitShadowFolder;
};

// The names, below a project, its git root or the home folder, that an AI client reads its MCP
// server entries or hooks from.
const std::vector<std::string>& ClientFileNames();
// Those names in the home folder and the project folders, with every settings*.json present in
// a .claude folder: read-only inside the sandbox whether or not they exist.
std::vector<std::string> ClientFiles(const std::string& home, const std::vector<std::string>& projectFolders);

// The agents' own state folders below the home folder, writable by default so they can run.
std::vector<std::string> AgentStateFolders(const std::string& home);
// The client files, the project's governance file and the git configuration: read-only inside
// the sandbox, so the agent cannot rewire itself, or the next unsandboxed start of a client or
// of git, around the gateway.
std::vector<std::string> ProtectedFiles(const std::string& home, const std::vector<std::string>& projectFolders,
                                        const std::string& gitRoot = {});
// Folders whose contents a program outside runs or obeys later: git hooks, governance folders,
// the clients' hooks, plugins and extensions. Read-only inside, existing or not.
std::vector<std::string> ProtectedFolders(const std::string& home, const std::vector<std::string>& projectFolders,
                                          const std::string& gitRoot = {});
// Caches a trusted program outside runs code from: the sandbox gets an empty one of its own.
std::vector<std::string> PrivateCaches(const std::string& home);
// The home files and folders whose contents run at the user's next login, shell, git or ssh
// command: read-only inside whenever a writable folder holds the home folder.
std::vector<std::string> HomeStartupFiles(const std::string& home);
std::vector<std::string> HomeStartupFolders(const std::string& home);
// The clients' memory, command and skill files below the home folder: they instruct the user's
// next unsandboxed client session.
std::vector<std::string> ClientInstructionFiles(const std::string& home);
std::vector<std::string> ClientInstructionFolders(const std::string& home);
// The git folders of a work tree: its own and, for a linked work tree, the shared one.
std::vector<std::string> GitFolders(const std::string& gitRoot);

Confinement SessionConfinement(const SessionPaths& p);

}  // namespace corvd::sandbox
