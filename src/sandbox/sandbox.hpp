#pragma once
// The operating-system sandbox of exec sessions. On Linux: bubblewrap puts the agent into
// new user (root included), mount, PID, IPC and UTS namespaces, without capabilities, over a
// read-only view of the machine with a private /tmp, the data folder and the daemon's socket
// hidden and a machine id of its own; inside, `corvd _sandbox-init` adds no-new-privileges, a
// Landlock rule set that allows writes only below the session's folders, and a seccomp
// deny-list, then becomes the agent. The agent runs only once the session has recorded the
// sandbox's PID namespace (see `started`), so the daemon knows its requests from the first.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sandbox/inventory.hpp"

namespace corvd::sandbox {

// Environment switch that lets a session run without Landlock or seccomp when the kernel
// lacks them; never without the namespaces.
inline constexpr const char* kAllowPartialEnv = "CORVD_SANDBOX_ALLOW_PARTIAL";
// How the launcher hands the writable paths to _sandbox-init (a JSON array of texts).
inline constexpr const char* kWritableEnv = "CORVD_SANDBOX_WRITABLE";
// Set when some of the standard streams are the user's terminal, which stays outside: "FD:STREAMS"
// (as "8:012"), the socket on which _sandbox-init hands the main side of a terminal of the
// sandbox's own out to the launcher, and the streams to put that terminal on.
inline constexpr const char* kRelayEnv = "CORVD_SANDBOX_RELAY";

// True when the last element of the command's path, or the whole command, is in the list.
bool IsExcluded(const std::string& command, const std::vector<std::string>& excluded);

// A piece the sandbox needs that the machine lacks, and what gives it.
struct Shortfall {
  std::string what;
  std::string remedy;
  std::string Text() const { return what + " (" + remedy + ")"; }
};

// The device slirp4netns opens; this variable names another one for the check alone (tests).
inline constexpr const char* kTunDeviceEnv = "CORVD_SANDBOX_TUN_DEVICE";

// Every prerequisite of a session in turn (bubblewrap, user namespaces, slirp4netns, read and
// write access to the tun device, Landlock, seccomp, the socket guard's system calls): the first
// that is missing, or nullopt. Nothing is set up or changed by the check.
std::optional<Shortfall> MissingPrerequisite();
// No error when the sandbox can be used; otherwise the text says what is missing, and what
// gives it, in one line.
base::Status checkPrerequisites();
// The parts of the check, for tests: the tun device, and what allows user namespaces given the
// sysctl folder.
std::optional<Shortfall> TunShortfall(const std::string& device);
std::string UserNamespaceRemedy(const std::string& procSys = "/proc/sys");

// What the session lets the agent reach beyond the read-only machine.
struct Confinement {
  std::vector<std::string> writable;         // folders and files the agent may change
  std::vector<std::string> readOnlyFiles;    // files kept read-only even inside writable folders
  std::vector<std::string> readOnlyFolders;  // folders kept read-only the same way
  std::vector<std::string> privateFolders;   // covered by an empty folder of the sandbox's own
  std::vector<std::string> reachable;        // kept visible read-only wherever they are (/tmp too)
  std::string dataDir;                       // hidden inside
  std::vector<std::string> dataDirKept;      // inside the data folder but still reachable (writable)
  // The other places the mounts show the data folder (a second mount of the home folder), or a
  // part of it: hidden there too.
  std::vector<std::string> dataDirAliases;
  // The standard streams (0, 1, 2) that are the user's terminal: inside they are a terminal of the
  // sandbox's own, which the launcher relays to the user's (set by the launcher).
  std::vector<int> terminalStreams;
  int daemonPort = 0;               // the daemon's port, named inside (see kDaemonPortEnv); 0 for none
  std::vector<std::string> hidden;  // folders covered by an empty one (the daemon's socket folder)
  // Folders mounted on themselves: a mount point cannot be renamed or removed, so the read-only
  // files inside stay where the clients look for them.
  std::vector<std::string> pinnedFolders;
  // The session's door folder (see door.hpp), shown read-only at kDoorInside; "" for none.
  std::string door;
  int llmPort = 0;  // the LLM proxy's port, forwarded inside to the door; 0 for none
  // Unix sockets of processes outside, each covered by an empty file when the socket guard
  // does not run; sockets the user handed in stay reachable although a hidden folder holds them.
  std::vector<std::string> hiddenSockets;
  std::vector<std::string> allowedSockets;
  // Every connect() of the agent goes through the socket guard (socket_guard.hpp), which keeps
  // out every socket made outside, whenever it was made. Off only where the kernel lacks it and
  // a partial sandbox is allowed (set by the launcher).
  bool guardSockets = true;
  // The sandbox's /etc/resolv.conf; empty keeps the host's (set by the launcher).
  std::string resolvConf;
  // The program bwrap runs as `_sandbox-init`: corvd itself, this program when empty.
  std::string program;
  // ~/.cache and ~/.npm as the agent sees them: what is there, its writes kept in the session's
  // layer folder and gone with the session, the kept caches written through. Mounted by
  // `corvd _sandbox-cache` in a mount namespace of its own before bwrap starts in it.
  struct Cache {
    std::string folder;             // the folder layered
    std::string layer;              // holds the writes ("upper", "work"); "" for an empty cache
    std::vector<std::string> kept;  // folders below it that are written through
  };
  std::vector<Cache> caches;
  // The home folder as the agent sees it when it is layered (home_layer.hpp): its writes land in
  // the session's homeLayer folder, the folders of homeThrough (the project, the other writable
  // folders, the data folder) are the real ones. Mounted by `corvd _sandbox-cache` like the
  // caches. "" when the home folder is not layered.
  std::string layeredHome;
  std::string homeLayer;
  std::vector<std::string> homeThrough;
  // A home folder that a writable folder holds (the project is the home folder, or
  // sandbox.writable_paths names it or a folder above it): bound read-only again over it, so no
  // start-up file of any program there can be planted, with writableInHome (the projects below
  // it) writable again. "" when no writable folder holds it.
  std::string readOnlyHome;
  std::vector<std::string> writableInHome;
  // What below the writable folders is linked to names elsewhere (package folders, files), and so
  // read-only (it is in the read-only lists too); true when the walk for them was cut short.
  std::vector<std::string> linkedFolders, linkedFiles;
  bool linkedWalkCut = false;
  // Every git folder below the writable folders, read-only as a whole (each one mount).
  std::vector<std::string> gitFolders;
  // Writable again below folders read-only as a whole: the data the agents keep in their state
  // folders. Bound after every read-only folder.
  std::vector<std::string> writableAgain;
  // The folders walked for repositories and governance entries, and the entries found there at
  // the start (inventory.hpp): the session's end sets aside what was made beside them.
  std::vector<std::string> repositoryRoots;
  KnownEntries known;
  // Called with the sandbox's PID namespace and its first process before the agent is let run;
  // an error stops the sandbox before the agent runs.
  std::function<base::Status(const std::string& pidNamespace, int initPid)> started;
};

// True when the agent may write at path (below a writable folder, and not only below a home
// folder made read-only again, or below a folder writable again), the caches aside.
bool WritableInside(const Confinement& c, const std::string& path);
// The folders below which the agent may write: the writable ones, those made read-only again by
// the home folder's rule replaced by what is writable again below it, and the state folders' data.
std::vector<std::string> WritableRoots(const Confinement& c);

// Runs the command in the sandbox and waits. The agent's exit status is the result (a death
// by signal gives 128 + the signal); a failure to start is an error. The agent runs in a
// session of its own, so nothing it signals reaches us. While it runs, SIGTERM, SIGHUP, SIGINT
// and SIGQUIT are passed on to the sandbox (while we relay typed keys, the user's terminal is in
// raw mode and its Ctrl-C reaches the agent as a byte instead). The user's terminal never enters
// the sandbox: when any standard stream is a terminal, the agent gets a terminal of the
// sandbox's own on those streams, relayed to the user's from here (see terminal_relay.hpp).
base::Result<int> execInSandboxPlatform(const std::string& command, const std::vector<std::string>& args,
                                        const std::string& dir, const Confinement& confinement);

// The descriptors bwrap is handed: its start report, the one it waits on before the agent runs,
// and the contents of the machine-id files inside.
inline constexpr int kInfoFd = 3;
inline constexpr int kBlockFd = 4;
inline constexpr int kMachineIdFd = 5;
inline constexpr int kDbusMachineIdFd = 6;
// The hold: _sandbox-init writes a byte to the ready descriptor once bwrap has made the sandbox,
// then waits on the hold descriptor (kBlockFd) until the session has set up its network and
// recorded the sandbox. The environment names both ("4,7"); the ready one follows the last
// descriptor bwrap reads.
inline constexpr const char* kHoldEnv = "CORVD_SANDBOX_HOLD";
int ReadyFd();
// After the ready one, when the confinement has them: the socket guard's channel, then the
// contents of the sandbox's resolv.conf.
int GuardFd();
int ResolvConfFd(const Confinement& c);
// After those: the socket on which _sandbox-init hands the terminal out (see kRelayEnv).
int TerminalFd(const Confinement& c);

// The bwrap arguments for a run (exposed for tests).
std::vector<std::string> BwrapArgs(const std::string& self, const std::string& command,
                                   const std::vector<std::string>& args, const std::string& dir,
                                   const Confinement& confinement);

// `corvd _sandbox-init <command> <args>`: confines this process and becomes the command, in a
// session of its own, on a terminal of the sandbox's own when the launcher relays one. Returns
// 1 on a failure only.
int RunSandboxInit(const std::vector<std::string>& args);

// Inside, for _sandbox-init: a terminal of the sandbox's own (its /dev/pts is a new instance),
// whose main side goes out over the socket fd; returns the path of the other side.
base::Result<std::string> HandTerminalOut(int fd);
// Inside: a new session whose controlling terminal is the one at side, on the given streams.
base::Status TakeTerminal(const std::string& side, const std::vector<int>& streams);

// The layers, for checks and for _sandbox-init.
int LandlockABI();  // 0 when unavailable
bool SeccompAvailable();
base::Status ApplyLandlock(const std::vector<std::string>& writable);
// The deny-list; with guardChannel (>= 0) also every connect() stopped for the socket guard, whose
// listener goes over that descriptor (socket_guard.hpp).
base::Status ApplySeccomp(int guardChannel);

}  // namespace corvd::sandbox
