#pragma once
// The confinement of one exec session: what its agent may write, what stays read-only inside
// the writable folders, and what must stay reachable. SessionConfinement applies the rules of
// session_rules.hpp in turn; each family of rules lives in a file of its own.
#include <string>
#include <vector>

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
  // The names below a project from which a known client runs commands (hooks, server lists),
  // read-only inside whether they exist or not; a name ending in "/" is a folder.
  std::vector<std::string> clientCommandNames;
  std::vector<std::string> keptCaches;  // folders below ~/.cache whose writes outlive the session
  // The session's folder for what the agent writes to ~/.cache; "" gives it an empty cache.
  std::string cacheLayer;
  // The session's layer folder of the home folder (home_layer.hpp); "" when the home is not
  // layered and its per-name rules stand.
  std::string homeLayer;
  // Where git and other programs find the user's configuration outside: $XDG_CONFIG_HOME,
  // $GIT_CONFIG_GLOBAL and $GIT_CONFIG_SYSTEM as exec finds them ("" when unset).
  std::string xdgConfigHome;
  std::string gitConfigGlobal;
  std::string gitConfigSystem;
};

// The names, below a project, its git root or the home folder, that an AI client reads its MCP
// server entries or hooks from.
const std::vector<std::string>& ClientFileNames();
// Those names in the home folder and the project folders, with every settings*.json present in
// a .claude folder.
std::vector<std::string> ClientFiles(const std::string& home, const std::vector<std::string>& projectFolders);

// The agents' own state folders below a home folder or a project.
std::vector<std::string> AgentStateFolders(const std::string& folder);
// The entries of a state folder an agent keeps its data in (sessions, history, caches, to-do
// lists), by the folder's name (".claude", ".codex", ".gemini"): the only ones writable inside.
struct StateData {
  std::vector<std::string> folders;
  std::vector<std::string> files;
};
const StateData& AgentStateData(const std::string& stateFolderName);
// Those of its data folders that the client's other sessions read back as code or settings: the
// session writes them in a layer of its own (as ~/.cache).
const std::vector<std::string>& AgentStateCode(const std::string& stateFolderName);

// The home files and folders whose contents run at the user's next login, shell, git or ssh
// command: read-only inside whenever a writable folder holds the home folder.
std::vector<std::string> HomeStartupFiles(const std::string& home);
std::vector<std::string> HomeStartupFolders(const std::string& home);

Confinement SessionConfinement(const SessionPaths& p);

}  // namespace corvd::sandbox
