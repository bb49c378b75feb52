#pragma once
// The operating-system sandbox of exec sessions. On Linux: bubblewrap puts the agent into
// new mount, PID, IPC and UTS namespaces (and a user namespace when not root) over a
// read-only view of the machine with a private /tmp and the data folder hidden; inside,
// `corvd _sandbox-init` adds no-new-privileges, a Landlock rule set that allows writes only
// below the session's folders, and a seccomp deny-list, then becomes the agent.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvd::sandbox {

// Environment switch that lets a session run without Landlock or seccomp when the kernel
// lacks them; never without the namespaces.
inline constexpr const char* kAllowPartialEnv = "CORVD_SANDBOX_ALLOW_PARTIAL";
// How the launcher hands the writable paths to _sandbox-init (a JSON array of texts).
inline constexpr const char* kWritableEnv = "CORVD_SANDBOX_WRITABLE";

// True when the last element of the command's path, or the whole command, is in the list.
bool IsExcluded(const std::string& command, const std::vector<std::string>& excluded);

// No error when the sandbox can be used; otherwise the text says what is missing.
base::Status checkPrerequisites();

// What the session lets the agent reach beyond the read-only machine.
struct Confinement {
  std::vector<std::string> writable;       // folders and files the agent may change
  std::vector<std::string> readOnlyFiles;  // files kept read-only even inside writable folders
  std::vector<std::string> reachable;      // kept visible read-only wherever they are (/tmp too)
  std::string dataDir;                     // hidden inside
  std::vector<std::string> dataDirKept;    // inside the data folder but still reachable (writable)
  std::string tty;                         // the terminal device, kept reachable and writable
};

// Runs the command in the sandbox and waits. The agent's exit status is the result (a death
// by signal gives 128 + the signal); a failure to start is an error. While it runs, SIGINT
// and SIGQUIT are ignored here and SIGTERM / SIGHUP are passed on to the sandbox.
base::Result<int> execInSandboxPlatform(const std::string& command, const std::vector<std::string>& args,
                                        const std::string& dir, const Confinement& confinement);

// The bwrap arguments for a run (exposed for tests).
std::vector<std::string> BwrapArgs(const std::string& self, const std::string& command,
                                   const std::vector<std::string>& args, const std::string& dir,
                                   const Confinement& confinement);

// `corvd _sandbox-init <command> <args>`: confines this process and becomes the command.
// Returns only on failure (status 1).
int RunSandboxInit(const std::vector<std::string>& args);

// The layers, for checks and for _sandbox-init.
int LandlockABI();  // 0 when unavailable
bool SeccompAvailable();
base::Status ApplyLandlock(const std::vector<std::string>& writable);
base::Status ApplySeccompDenyList();

}  // namespace corvd::sandbox
