// The bwrap side of the sandbox: the mount view, the namespaces, and the wait for the agent
// with the signal handling of a shell running a foreground command.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "sandbox/cache_layer.hpp"
#include "sandbox/door.hpp"
#include "sandbox/network.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/signal_forwarding.hpp"
#include "sandbox/socket_guard.hpp"
#include "sandbox/terminal_relay.hpp"

namespace corvd::sandbox {

namespace {

bool Under(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (path == root) return true;
  std::string r = root.ends_with('/') ? root : root + "/";
  return path.starts_with(r);
}

bool Exists(const std::string& p) {
  return !p.empty() && ::access(p.c_str(), F_OK) == 0;
}

std::string PidNamespace(int pid) {
  char buf[64];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Passes a signal to every process of the sandbox but its init (bwrap's child, which does
// not act on it): the agent and what it started.
void SignalSandbox(int bwrapPid, int sig) {
  std::ifstream in("/proc/" + std::to_string(bwrapPid) + "/task/" + std::to_string(bwrapPid) + "/children");
  int init = 0;
  if (!(in >> init) || init <= 0) return;
  const std::string ns = PidNamespace(init);
  if (ns.empty() || ns == PidNamespace(::getpid())) return;
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid > 0 && pid != init && PidNamespace(pid) == ns) ::kill(pid, sig);
  }
  ::closedir(proc);
}

constexpr const char* kDbusMachineId = "/var/lib/dbus/machine-id";

// D-Bus keeps a copy of the machine id; a link to /etc/machine-id follows the one given there.
bool DbusMachineIdIsFile() {
  struct stat st {};
  return ::lstat(kDbusMachineId, &st) == 0 && S_ISREG(st.st_mode);
}

// A pipe whose read end yields the text and then its end (the text fits the pipe's buffer).
base::Result<base::UniqueFd> TextPipe(const std::string& text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Error("sandbox: pipe failed"));
  base::UniqueFd r(fds[0]), w(fds[1]);
  if (::write(w.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return std::unexpected(base::Error("sandbox: pipe write failed"));
  return r;
}

// bwrap's start report: the sandbox's first process and its PID namespace. Read until the JSON
// object is whole; nullopt when bwrap ended (or failed) before it wrote one.
std::optional<std::pair<int, std::string>> ReadStartReport(int fd) {
  std::string text;
  char buf[1024];
  while (text.size() < std::size_t{64} * 1024) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    auto v = base::json::Parse(text);
    if (!v || !v->is_object()) continue;
    const auto* pid = v->get_object().if_contains("child-pid");
    if (!pid || !pid->is_int64() || pid->get_int64() <= 0) return std::nullopt;
    const int init = static_cast<int>(pid->get_int64());
    // The link as the kernel names it, so it compares with what the daemon reads for a peer.
    std::string ns = PidNamespace(init);
    if (ns.empty()) return std::nullopt;
    return std::make_pair(init, ns);
  }
  return std::nullopt;
}

bool IsSocket(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The session's door and the host's Unix sockets: each socket outside is covered by an empty
// file (a connect to it is refused), the ones the user handed in are shown again, and the door
// is the one socket that leads out.
void AppendSocketView(std::vector<std::string>& a, const Confinement& c) {
  if (c.guardSockets)
    a.insert(a.end(), {"--setenv", kGuardEnv, std::to_string(GuardFd())});
  else
    for (const auto& s : c.hiddenSockets)
      if (IsSocket(s)) a.insert(a.end(), {"--ro-bind", "/dev/null", s});
  for (const auto& s : c.allowedSockets)
    if (IsSocket(s)) a.insert(a.end(), {"--bind", s, s});
  if (c.door.empty()) {
    a.insert(a.end(), {"--unsetenv", "CORVD_SOCKET_PATH"});
    return;
  }
  const std::string inside = kDoorInside;
  a.insert(a.end(), {"--ro-bind", c.door, inside, "--setenv", "CORVD_SOCKET_PATH", inside + "/" + kDoorGatewaySocket});
  if (c.llmPort > 0) a.insert(a.end(), {"--setenv", kForwardPortEnv, std::to_string(c.llmPort)});
  if (c.daemonPort > 0) a.insert(a.end(), {"--setenv", kDaemonPortEnv, std::to_string(c.daemonPort)});
}

}  // namespace

bool WritableInside(const Confinement& c, const std::string& path) {
  auto under = [&](const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(), [&](const auto& w) { return Under(path, w); });
  };
  if (under(c.writableAgain)) return true;
  if (!c.readOnlyHome.empty() && Under(path, c.readOnlyHome)) return under(c.writableInHome);
  return under(c.writable);
}

std::vector<std::string> WritableRoots(const Confinement& c) {
  std::vector<std::string> out;
  for (const auto& w : c.writable)
    if (c.readOnlyHome.empty() || !Under(c.readOnlyHome, w)) out.push_back(w);
  out.insert(out.end(), c.writableInHome.begin(), c.writableInHome.end());
  out.insert(out.end(), c.writableAgain.begin(), c.writableAgain.end());
  return out;
}

int ReadyFd() {
  return DbusMachineIdIsFile() ? kDbusMachineIdFd + 1 : kDbusMachineIdFd;
}

int GuardFd() {
  return ReadyFd() + 1;
}

int ResolvConfFd(const Confinement& c) {
  return ReadyFd() + (c.guardSockets ? 2 : 1);
}

int TerminalFd(const Confinement& c) {
  return ReadyFd() + 1 + (c.guardSockets ? 1 : 0) + (c.resolvConf.empty() ? 0 : 1);
}

std::vector<std::string> BwrapArgs(const std::string& self, const std::string& command,
                                   const std::vector<std::string>& args, const std::string& dir, const Confinement& c) {
  // A user namespace for root too: root inside holds no capability of the machine's.
  std::vector<std::string> a = {"--die-with-parent", "--unshare-pid",  "--unshare-ipc",
                                "--unshare-uts",     "--unshare-user", "--unshare-net"};
  if (::geteuid() == 0) a.insert(a.end(), {"--cap-drop", "ALL"});
  // The agent is held in _sandbox-init, after bwrap has made the sandbox whole: the network is
  // attached to a finished namespace.
  a.insert(a.end(), {"--info-fd", std::to_string(kInfoFd), "--setenv", kHoldEnv,
                     std::to_string(kBlockFd) + "," + std::to_string(ReadyFd())});
  a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  // A machine id of its own: keys derived from the machine's must not be derivable inside.
  a.insert(a.end(), {"--ro-bind-data", std::to_string(kMachineIdFd), "/etc/machine-id"});
  if (DbusMachineIdIsFile()) a.insert(a.end(), {"--ro-bind-data", std::to_string(kDbusMachineIdFd), kDbusMachineId});
  if (!c.resolvConf.empty()) a.insert(a.end(), {"--ro-bind-data", std::to_string(ResolvConfFd(c)), "/etc/resolv.conf"});
  // What must stay visible although it lies below the private /tmp.
  for (const auto& r : c.reachable)
    if (Exists(r) && Under(r, "/tmp")) a.insert(a.end(), {"--ro-bind", r, r});
  // A layered home folder is writable: its writes land in the session's layer.
  if (!c.homeLayer.empty() && Exists(c.layeredHome)) a.insert(a.end(), {"--bind", c.layeredHome, c.layeredHome});
  for (const auto& w : c.writable)
    if (Exists(w)) a.insert(a.end(), {"--bind", w, w});
  // A home folder a writable folder holds goes read-only again, but for what is writable in it.
  if (Exists(c.readOnlyHome)) {
    a.insert(a.end(), {"--ro-bind", c.readOnlyHome, c.readOnlyHome});
    for (const auto& w : c.writableInHome)
      if (Exists(w)) a.insert(a.end(), {"--bind", w, w});
  }
  // The session's own ~/.cache and ~/.npm, layered over the user's by `_sandbox-cache`: writable here.
  for (const auto& cache : c.caches)
    if (Exists(cache.folder)) a.insert(a.end(), {"--bind", cache.folder, cache.folder});
  // After the writable folders, so a project that holds the data folder does not show it.
  if (Exists(c.dataDir) || Under(c.dataDir, "/tmp")) a.insert(a.end(), {"--tmpfs", c.dataDir});
  for (const auto& alias : c.dataDirAliases)
    if (Exists(alias)) a.insert(a.end(), {"--tmpfs", alias});
  for (const auto& h : c.hidden)
    if (Exists(h)) a.insert(a.end(), {"--tmpfs", h});
  AppendSocketView(a, c);
  for (const auto& k : c.dataDirKept)
    if (Exists(k)) a.insert(a.end(), {"--bind", k, k});
  // A pinned folder keeps the mount's access it had: writable only below a writable folder.
  // Only a real folder: a link put in its place must not bring its target in writable.
  for (const auto& f : c.pinnedFolders) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    a.insert(a.end(), {WritableInside(c, f) ? "--bind" : "--ro-bind", f, f});
  }
  // Each git folder read-only as a whole: after the pinned folders, which hold them.
  for (const auto& f : c.gitFolders)
    if (Exists(f)) a.insert(a.end(), {"--ro-bind", f, f});
  for (const auto& f : c.readOnlyFiles)
    if (Exists(f)) a.insert(a.end(), {"--ro-bind", f, f});
  for (const auto& f : c.readOnlyFolders)
    if (Exists(f)) a.insert(a.end(), {"--ro-bind", f, f});
  for (const auto& f : c.privateFolders)
    if (Exists(f)) a.insert(a.end(), {"--tmpfs", f});
  // Last: the data the agents keep in the state folders made read-only above, and again the git
  // folders that data holds (a client's own repositories).
  for (const auto& w : c.writableAgain)
    if (Exists(w)) a.insert(a.end(), {"--bind", w, w});
  for (const auto& f : c.gitFolders)
    if (Exists(f) &&
        std::any_of(c.writableAgain.begin(), c.writableAgain.end(), [&](const auto& w) { return Under(f, w); }))
      a.insert(a.end(), {"--ro-bind", f, f});

  boost::json::array writable;
  for (const auto& w : c.writable) writable.emplace_back(w);
  for (const auto& w : c.writableAgain) writable.emplace_back(w);
  for (const auto& k : c.dataDirKept) writable.emplace_back(k);
  for (const auto& cache : c.caches) writable.emplace_back(cache.folder);
  if (!c.homeLayer.empty()) writable.emplace_back(c.layeredHome);
  writable.emplace_back("/tmp");
  writable.emplace_back("/dev/null");
  // The sandbox's own terminals (its /dev/pts is a new instance): the relayed one and any the
  // agent opens. The user's terminal device is not in the sandbox at all.
  writable.emplace_back("/dev/tty");
  writable.emplace_back("/dev/pts");
  a.insert(a.end(), {"--setenv", "CORVD_SANDBOX", "1", "--setenv", kWritableEnv, base::json::Marshal(writable)});
  if (!c.terminalStreams.empty()) {
    std::string streams;
    for (int fd : c.terminalStreams) streams += std::to_string(fd);
    a.insert(a.end(), {"--setenv", kRelayEnv, std::to_string(TerminalFd(c)) + ":" + streams});
  }
  a.insert(a.end(), {"--chdir", dir, "--", self, "_sandbox-init", command});
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

namespace {

// The descriptors one start opens: what bwrap is handed ("theirs") and the ends kept here.
struct StartFds {
  base::UniqueFd infoRead, infoWrite;                   // bwrap's start report
  base::UniqueFd blockRead, blockWrite;                 // holds the agent back until written
  base::UniqueFd readyRead, readyWrite;                 // _sandbox-init's word that the sandbox is whole
  base::UniqueFd machineId, dbusMachineId, resolvConf;  // the contents of those files inside
  base::UniqueFd guardOurs, guardTheirs;                // the socket guard's channel
  base::UniqueFd terminalOurs, terminalTheirs;          // the sandbox's terminal comes out on it
};

base::Status OpenPipe(base::UniqueFd& read, base::UniqueFd& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Error("sandbox: pipe failed"));
  read.Reset(fds[0]);
  write.Reset(fds[1]);
  return base::Ok();
}

base::Status OpenPair(int type, base::UniqueFd& ours, base::UniqueFd& theirs) {
  int fds[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(base::Error("sandbox: socketpair failed"));
  ours.Reset(fds[0]);
  theirs.Reset(fds[1]);
  return base::Ok();
}

// The confinement as this start gives it: the settings the launcher fills in itself.
Confinement Completed(const Confinement& given) {
  Confinement c = given;
  // The user's terminal stays here: the sandbox gets a terminal of its own on those streams.
  c.terminalStreams = TerminalStreams();
  if (c.guardSockets && !(SeccompAvailable() && SocketGuardAvailable() && !PtraceLockedDown())) {
    // Only a partial sandbox gets this far without it (checkPrerequisites).
    std::fprintf(stderr,
                 "corvd exec: warning — sandbox running without the socket guard (CORVD_SANDBOX_ALLOW_PARTIAL=1): "
                 "sockets made outside after the start are reachable\n");
    c.guardSockets = false;
  }
  if (c.resolvConf.empty()) {
    auto host = base::ReadFile("/etc/resolv.conf");
    c.resolvConf = SandboxResolvConf(host ? std::optional(*host) : std::nullopt).value_or("");
  }
  return c;
}

base::Result<StartFds> OpenStartFds(const Confinement& c) {
  StartFds f;
  if (!c.terminalStreams.empty())
    if (auto st = OpenPair(SOCK_STREAM, f.terminalOurs, f.terminalTheirs); !st) return std::unexpected(st.error());
  for (auto [read, write] : {std::pair{&f.infoRead, &f.infoWrite}, std::pair{&f.blockRead, &f.blockWrite},
                             std::pair{&f.readyRead, &f.readyWrite}})
    if (auto st = OpenPipe(*read, *write); !st) return std::unexpected(st.error());
  const std::string machineId = base::RandomHex(16) + "\n";
  auto id = TextPipe(machineId);
  if (!id) return std::unexpected(id.error());
  f.machineId = std::move(*id);
  auto dbusId = TextPipe(machineId);
  if (!dbusId) return std::unexpected(dbusId.error());
  f.dbusMachineId = std::move(*dbusId);
  if (c.guardSockets)
    if (auto st = OpenPair(SOCK_SEQPACKET, f.guardOurs, f.guardTheirs); !st) return std::unexpected(st.error());
  if (!c.resolvConf.empty()) {
    auto resolv = TextPipe(c.resolvConf);
    if (!resolv) return std::unexpected(resolv.error());
    f.resolvConf = std::move(*resolv);
  }
  return f;
}

base::ProcessOptions BwrapProcess(const std::string& bwrap, const std::string& self, const std::string& command,
                                  const std::vector<std::string>& args, const std::string& dir, const Confinement& c,
                                  const StartFds& f) {
  base::ProcessOptions o;
  o.argv = {bwrap};
  // The home folder, or ~/.cache and ~/.npm, get their layers in a mount namespace of their own,
  // in which bwrap then starts.
  if (!c.caches.empty() || !c.homeLayer.empty()) o.argv = CachePrepArgs(self, c, bwrap);
  o.extraFds = {f.infoWrite.Get(), f.blockRead.Get(), f.machineId.Get()};
  if (DbusMachineIdIsFile()) o.extraFds.push_back(f.dbusMachineId.Get());
  o.extraFds.push_back(f.readyWrite.Get());                            // as ReadyFd()
  if (f.guardTheirs) o.extraFds.push_back(f.guardTheirs.Get());        // as GuardFd()
  if (f.resolvConf) o.extraFds.push_back(f.resolvConf.Get());          // as ResolvConfFd()
  if (f.terminalTheirs) o.extraFds.push_back(f.terminalTheirs.Get());  // as TerminalFd()
  auto a = BwrapArgs(self, command, args, dir, c);
  o.argv.insert(o.argv.end(), a.begin(), a.end());
  // bwrap stays in our process group, the terminal's foreground group; the agent gets a session
  // of its own inside. bwrap inherits the ignored interrupts (one must not end the sandbox under
  // the agent); they are passed on to the agent, which _sandbox-init gives the default handling.
  o.ownProcessGroup = false;
  // Streams that are the user's terminal do not go in: what the sandbox writes to standard
  // error before the agent has its own terminal comes through a pipe.
  const auto isTerminal = [&](int fd) {
    return std::find(c.terminalStreams.begin(), c.terminalStreams.end(), fd) != c.terminalStreams.end();
  };
  o.stdinMode = isTerminal(STDIN_FILENO) ? base::Stdio::Null : base::Stdio::Inherit;
  o.stdoutMode = isTerminal(STDOUT_FILENO) ? base::Stdio::Null : base::Stdio::Inherit;
  o.stderrMode = isTerminal(STDERR_FILENO) ? base::Stdio::Pipe : base::Stdio::Inherit;
  return o;
}

// The door's sockets and those the user handed in are the ones made outside that the agent
// may reach, as the sandbox shows them.
std::vector<std::string> ReachablePaths(const Confinement& c) {
  std::vector<std::string> reachable = c.allowedSockets;
  if (!c.door.empty())
    for (const char* name : {kDoorGatewaySocket, kDoorLLMSocket}) {
      std::string path = kDoorInside;
      path.append("/").append(name);
      reachable.push_back(std::move(path));
    }
  return reachable;
}

std::unique_ptr<SocketGuard> StartSocketGuard(base::UniqueFd channel) {
  if (!channel) return nullptr;
  return SocketGuard::Start(std::move(channel));
}

// What a started sandbox keeps running beside the agent: its network ends after the sandbox,
// the terminal relay before the terminal's settings go back.
struct Beside {
  std::unique_ptr<SandboxNetwork> network;
  std::optional<TerminalRelay> relay;
};

// The agent runs only once the session knows its sandbox: bwrap's report, _sandbox-init's word,
// the terminal, the network and the session's record, in that order. The error that stopped
// the sandbox instead; without a report bwrap failed (and said why on its standard error).
std::optional<base::Error> LetAgentRun(base::Process& p, StartFds& f, const Confinement& c, SocketGuard* guard,
                                       Beside& beside) {
  auto report = ReadStartReport(f.infoRead.Get());
  base::Status st = base::Ok();
  // _sandbox-init says it runs; an end without a word is a sandbox bwrap could not make.
  char word = 0;
  if (report && ::read(f.readyRead.Get(), &word, 1) != 1) report.reset();
  if (report && f.terminalOurs) {
    // It handed its terminal out before it said so.
    auto main = ReceiveTerminal(f.terminalOurs.Get());
    if (main)
      beside.relay.emplace(std::move(*main), p.StderrFd());
    else
      st = std::unexpected(main.error());
  }
  if (report) {
    auto attached = SandboxNetwork::Attach(report->first, std::chrono::seconds(10));
    if (attached)
      beside.network = std::move(*attached);
    else
      st = std::unexpected(attached.error());
  }
  // The sockets let through are the ones there now, before the agent can move anything.
  if (report && st && guard) guard->Admit(report->first, ReachablePaths(c));
  if (report && st && c.started) st = c.started(report->second, report->first);
  std::optional<base::Error> refused;
  if (report && st) {
    (void)!::write(f.blockWrite.Get(), "1", 1);
  } else {
    // An end of the pipe it waits on would let the agent go, so it is stopped first.
    if (!st) refused = st.error();
    (void)p.Signal(SIGKILL);
  }
  f.blockWrite.Reset();
  return refused;
}

// Waits for the sandbox while a watcher passes on what the forwarding caught: an agent that
// does not end on SIGTERM or SIGHUP is stopped with its sandbox.
base::Result<base::ExitStatus> WaitForwarding(base::Process& p, int signalFd) {
  std::atomic<bool> done{false};
  std::jthread watcher([&] {
    while (!done) {
      pollfd pfd{signalFd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      unsigned char sig = 0;
      if (::read(signalFd, &sig, 1) != 1) continue;
      SignalSandbox(p.Pid(), sig);
      if (sig == SIGINT || sig == SIGQUIT) continue;  // the agent may handle these and go on
      auto ended = p.WaitFor(std::chrono::seconds(5));
      if (ended && !*ended) (void)p.Signal(SIGKILL);
    }
  });
  auto st = p.Wait();
  done = true;
  watcher.join();
  return st;
}

// A sandbox that did not start said why on its standard error, when that is a pipe.
void PassOnStartErrors(const base::Process& p) {
  if (p.StderrFd() < 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p.StderrFd(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) (void)!::write(STDERR_FILENO, buf, static_cast<size_t>(n));
}

// bwrap from its start to its end, the forwarding in place.
base::Result<int> RunSandbox(const base::ProcessOptions& o, StartFds f, const Confinement& c,
                             SignalForwarding& forwarding) {
  forwarding.IgnoreInterrupts();
  auto proc = base::Process::Start(o);
  f.guardTheirs.Reset();
  f.resolvConf.Reset();
  std::unique_ptr<SocketGuard> guard = StartSocketGuard(std::move(f.guardOurs));
  // Only now: a handler would not have been inherited as ignoring.
  forwarding.ForwardInterrupts();
  for (auto* theirs : {&f.infoWrite, &f.blockRead, &f.readyWrite, &f.terminalTheirs, &f.machineId, &f.dbusMachineId})
    theirs->Reset();
  if (!proc) {
    if (guard) guard->Stop();
    return std::unexpected(proc.error());
  }
  base::Process& p = **proc;
  Beside beside;
  std::optional<base::Error> refused = LetAgentRun(p, f, c, guard.get(), beside);
  auto st = WaitForwarding(p, forwarding.ReadFd());
  if (guard) guard->Stop();
  if (beside.relay)
    beside.relay->Finish();
  else
    PassOnStartErrors(p);
  if (refused) return std::unexpected(*refused);
  if (!st) return std::unexpected(st.error());
  return st->signal ? 128 + st->signal : st->code;
}

}  // namespace

base::Result<int> execInSandboxPlatform(const std::string& command, const std::vector<std::string>& args,
                                        const std::string& dir, const Confinement& confinement) {
  if (auto st = checkPrerequisites(); !st) return std::unexpected(st.error());
  auto bwrap = base::LookPath("bwrap");
  if (!bwrap) return std::unexpected(bwrap.error());
  auto self = confinement.program.empty() ? base::ExecutablePath() : base::Result<std::string>(confinement.program);
  if (!self) return std::unexpected(base::Wrap("resolve corvd path", self.error()));
  // From here on whichever way this start ends, the handlers it replaced are back.
  auto forwarding = SignalForwarding::Install();
  if (!forwarding) return std::unexpected(forwarding.error());
  const Confinement c = Completed(confinement);
  auto fds = OpenStartFds(c);
  if (!fds) return std::unexpected(fds.error());
  base::ProcessOptions o = BwrapProcess(*bwrap, *self, command, args, dir, c, *fds);
  return RunSandbox(o, std::move(*fds), c, **forwarding);
}

}  // namespace corvd::sandbox
