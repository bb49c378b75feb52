/*
 * Gives a sandbox its socket connections to the outside and keeps the process that serves them
 * tied to its session. Opening a door makes a folder with listening Unix sockets and hands them as
 * inherited descriptors to a relay child, whose entry point pairs each with a target and loops.
 * Destroying the door ends the child and then removes the folder. The forwarder is the matching
 * end inside, taking loopback TCP to a Unix socket. Folders left behind are recognised by a
 * gateway socket that refuses connections.
 */
#include "sandbox/door.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "sandbox/relay_loop.hpp"

namespace corvd::sandbox {

namespace {

// Reads errno, so it has to be called before anything else can overwrite the failing call's value.
base::Error Errno(const std::string& what) {
  return base::Error("sandbox: door: " + what + ": " + std::strerror(errno));
}

// The path must leave room for its closing NUL: with Linux's 108-byte sun_path, 107 bytes fit and
// 108 are refused rather than cut short.
bool FillUnix(sockaddr_un& sa, const std::string& path) {
  if (path.size() >= sizeof sa.sun_path) return false;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A listening Unix socket at name inside the folder open as dirFd: bound through /proc, so the
// folder's path may be longer than an address holds.
base::Result<base::UniqueFd> ListenIn(int dirFd, const std::string& name) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Errno("socket"));
  sockaddr_un sa{};
  // The address stays short however deep the folder lies: descriptor 5 gives
  // "/proc/self/fd/5/gateway.sock", 28 bytes. dirFd must stay open until bind has resolved it.
  if (!FillUnix(sa, "/proc/self/fd/" + std::to_string(dirFd) + "/" + name))
    return std::unexpected(base::Error("sandbox: door: path too long"));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(Errno("bind"));
  if (::listen(fd.Get(), SOMAXCONN) != 0) return std::unexpected(Errno("listen"));
  return fd;
}

int ConnectUnix(const std::string& path) {
  sockaddr_un sa{};
  if (!FillUnix(sa, path)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the connected descriptor and must close it.
  return fd;
}

// Where a listener's connections go: the Unix socket at path.
std::optional<RelayTarget> UnixTarget(const std::string& path) {
  RelayTarget t;
  auto* sa = reinterpret_cast<sockaddr_un*>(&t.address);
  if (!FillUnix(*sa, path)) return std::nullopt;
  t.length = sizeof(sockaddr_un);
  return t;
}

// ... or port on the loopback.
std::optional<RelayTarget> LoopbackTarget(int port) {
  // Port 0, which stands for no LLM proxy, yields no target, so RunDoorRelay adds no listener for
  // it.
  if (port <= 0 || port > 65535) return std::nullopt;
  RelayTarget t;
  auto* sa = reinterpret_cast<sockaddr_in*>(&t.address);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  t.length = sizeof(sockaddr_in);
  return t;
}

}  // namespace

uint64_t ProcessStartTime(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The process name sits in parentheses and may itself hold blanks or ")", so fields are counted
  // from the last ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is field 3, start time field 22.
  const char* p = stat->c_str() + close + 1;
  // Each pass skips one field. Starting before field 3, 19 passes leave p before field 22; a line
  // that ends early leaves p at its end, which reads as 0.
  for (int field = 3; field < 22 && *p; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

base::Result<std::unique_ptr<Door>> Door::Open(const std::string& program, const std::string& parent,
                                               const std::string& name, const std::string& daemonDoor, int llmPort) {
  std::unique_ptr<Door> door(new Door);
  // The name has to be a single component directly below parent; refusing a leading dot also rules
  // out "." and "..".
  if (name.empty() || name.find('/') != std::string::npos || name.starts_with("."))
    return std::unexpected(base::Error("sandbox: door: bad name"));
  door->folder_ = parent + "/" + name;
  if (::mkdir(door->folder_.c_str(), 0700) != 0) return std::unexpected(Errno("mkdir " + door->folder_));
  base::UniqueFd dir(::open(door->folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(Errno("open " + door->folder_));
  auto gateway = ListenIn(dir.Get(), kDoorGatewaySocket);
  if (!gateway) return std::unexpected(gateway.error());
  base::UniqueFd llm;
  if (llmPort > 0) {
    auto l = ListenIn(dir.Get(), kDoorLLMSocket);
    if (!l) return std::unexpected(l.error());
    llm = std::move(*l);
  }
  base::ProcessOptions o;
  o.argv = {program, "_exec-door", daemonDoor, std::to_string(llmPort)};
  o.stderrMode = base::Stdio::Inherit;
  // The order matters: RunDoorRelay expects the gateway as descriptor 3 and the LLM socket as 4.
  o.extraFds = {gateway->Get()};
  if (llm) o.extraFds.push_back(llm.Get());
  auto p = base::Process::Start(o);
  if (!p) return std::unexpected(base::Wrap("sandbox: door: start relay", p.error()));
  door->relay_ = std::move(*p);
  door->relayStart_ = ProcessStartTime(door->relay_->Pid());
  // The local descriptors close on return, leaving the listening sockets to the relay. Once it
  // dies nothing listens, which is how RemoveLeftoverDoors tells a dead door.
  return door;
}

void RemoveLeftoverDoors(const std::string& parent) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
    // is_directory follows links, so links are ruled out separately.
    if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
    // A door being made has no relay yet: only one older than a minute counts as left.
    auto when = std::filesystem::last_write_time(e.path(), ec);
    // A folder changed 30 seconds ago is passed over, as is one whose time cannot be read.
    if (ec || now - when < std::chrono::minutes(1)) continue;
    base::UniqueFd dir(::open(e.path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    int fd = ConnectUnix("/proc/self/fd/" + std::to_string(dir.Get()) + "/" + kDoorGatewaySocket);
    // Connecting succeeds as soon as the socket is listening, so the door is in use and its folder
    // stays.
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    std::filesystem::remove_all(e.path(), ec);
  }
}

int Door::RelayPid() const {
  return relay_ ? relay_->Pid() : 0;
}

Door::~Door() {
  if (relay_) {
    (void)relay_->Signal(SIGKILL);
    (void)relay_->Wait();
  }
  // The relay has been killed and reaped by now, so the sockets go only after their server.
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

int RunDoorRelay(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "corvd _exec-door: usage: _exec-door <daemon door socket> <llm port>\n");
    return 1;
  }
  // The relay goes with the session, however it ends.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string& door = args[0];
  const int llmPort = std::atoi(args[1].c_str());
  std::vector<RelayListener> listeners;
  // With port 0 only descriptor 3 is served.
  if (auto t = UnixTarget(door)) listeners.push_back({3, *t});
  if (auto t = LoopbackTarget(llmPort)) listeners.push_back({4, *t});
  if (listeners.empty()) return 1;
  RunRelayLoop(listeners, RelayCapacity());
  std::fprintf(stderr, "corvd _exec-door: the relay stopped: %s\n", std::strerror(errno));
  return 1;
}

base::Status StartForwarder(int port, const std::string& unixPath) {
  base::UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l) return std::unexpected(Errno("forwarder socket"));
  int on = 1;
  (void)::setsockopt(l.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Done before the fork, so that a port already taken is reported to the caller instead of being
  // lost in the background process.
  if (::bind(l.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l.Get(), SOMAXCONN) != 0)
    return std::unexpected(Errno("forwarder on port " + std::to_string(port)));
  // Listening before the agent runs: its first connection waits in the backlog.
  pid_t child = ::fork();
  if (child < 0) return std::unexpected(Errno("fork"));
  if (child == 0) {
    // The grandchild is adopted by the sandbox's first process and ends with the sandbox.
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    ::signal(SIGPIPE, SIG_IGN);
    // Input and output are let go because a held copy of an output pipe would keep its reader from
    // seeing the end while the forwarder lives. Standard error stays as it was.
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::close(devNull);
    }
    if (auto t = UnixTarget(unixPath)) RunRelayLoop({{l.Get(), *t}}, RelayCapacity());
    ::_exit(1);
  }
  // Only the middle process is waited for; it exits right after its own fork, so this is brief. An
  // interrupted wait is taken up again.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The caller's copy of the listening socket closes here, while the forwarder's inherited copy
  // keeps the port open.
  return base::Ok();
}

}  // namespace corvd::sandbox
