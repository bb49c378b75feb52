#include "sandbox/door.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"

namespace corvd::sandbox {

namespace {

// Connections a door relays at once; more wait in the listener's backlog.
constexpr int kMaxConnections = 256;

base::Error Errno(const std::string& what) {
  return base::Error("sandbox: door: " + what + ": " + std::strerror(errno));
}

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
  if (!FillUnix(sa, "/proc/self/fd/" + std::to_string(dirFd) + "/" + name))
    return std::unexpected(base::Error("sandbox: door: path too long"));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(Errno("bind"));
  if (::listen(fd.Get(), 64) != 0) return std::unexpected(Errno("listen"));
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
  return fd;
}

int ConnectLoopback(int port) {
  if (port <= 0 || port > 65535) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Accepts on each listener and relays every connection, in a thread of its own, to what
// connect makes for that listener. A thread tells the loop it is done through a pipe and is
// joined there; at most kMaxConnections run, and the listeners wait while they do.
[[noreturn]] void Serve(const std::vector<std::pair<int, std::function<int()>>>& listeners) {
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) std::_Exit(1);
  std::map<unsigned, std::thread> copies;
  unsigned next = 0;
  std::vector<pollfd> pfds;
  pfds.reserve(listeners.size() + 1);
  for (const auto& l : listeners) pfds.push_back({l.first, POLLIN, 0});
  pfds.push_back({done[0], POLLIN, 0});
  for (;;) {
    const bool full = copies.size() >= static_cast<size_t>(kMaxConnections);
    for (size_t i = 0; i < listeners.size(); ++i) pfds[i].fd = full ? -1 : listeners[i].first;
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::_Exit(1);
    }
    if (pfds.back().revents & POLLIN) {
      unsigned ids[64];
      const ssize_t n = ::read(done[0], ids, sizeof ids);
      for (ssize_t k = 0; k < n / static_cast<ssize_t>(sizeof(unsigned)); ++k) {
        auto it = copies.find(ids[k]);
        if (it == copies.end()) continue;
        it->second.join();
        copies.erase(it);
      }
    }
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      int c = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const unsigned id = next++;
      try {
        copies.emplace(id, std::thread([c, id, doneFd = done[1], connect = listeners[i].second] {
                         int up = connect();
                         if (up >= 0) {
                           Splice(c, up);
                           ::close(up);
                         }
                         ::close(c);
                         // Four bytes, so the write is whole (below PIPE_BUF).
                         while (::write(doneFd, &id, sizeof id) < 0 && errno == EINTR) {
                         }
                       }));
      } catch (const std::system_error&) {
        ::close(c);  // no thread to spare: the caller sees the connection close
      }
    }
  }
}

}  // namespace

void Splice(int a, int b) {
  char buf[64 * 1024];
  bool aOpen = true, bOpen = true;
  while (aOpen || bOpen) {
    pollfd p[2] = {{aOpen ? a : -1, POLLIN, 0}, {bOpen ? b : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // One direction ended: pass the end on and keep the other going.
        (i == 0 ? aOpen : bOpen) = false;
        ::shutdown(to, SHUT_WR);
        if (n < 0) return;
        continue;
      }
      if (!WriteAll(to, buf, static_cast<size_t>(n))) return;
    }
  }
}

uint64_t ProcessStartTime(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is field 3, start time field 22.
  const char* p = stat->c_str() + close + 1;
  for (int field = 3; field < 22 && *p; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

base::Result<std::unique_ptr<Door>> Door::Open(const std::string& program, const std::string& parent,
                                               const std::string& name, const std::string& daemonDoor, int llmPort) {
  std::unique_ptr<Door> door(new Door);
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
  o.extraFds = {gateway->Get()};
  if (llm) o.extraFds.push_back(llm.Get());
  auto p = base::Process::Start(o);
  if (!p) return std::unexpected(base::Wrap("sandbox: door: start relay", p.error()));
  door->relay_ = std::move(*p);
  door->relayStart_ = ProcessStartTime(door->relay_->Pid());
  return door;
}

void RemoveLeftoverDoors(const std::string& parent) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
    if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
    // A door being made has no relay yet: only one older than a minute counts as left.
    auto when = std::filesystem::last_write_time(e.path(), ec);
    if (ec || now - when < std::chrono::minutes(1)) continue;
    base::UniqueFd dir(::open(e.path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    int fd = ConnectUnix("/proc/self/fd/" + std::to_string(dir.Get()) + "/" + kDoorGatewaySocket);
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
  std::vector<std::pair<int, std::function<int()>>> listeners;
  listeners.emplace_back(3, [door] { return door.empty() ? -1 : ConnectUnix(door); });
  if (llmPort > 0) listeners.emplace_back(4, [llmPort] { return ConnectLoopback(llmPort); });
  Serve(listeners);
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
  if (::bind(l.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l.Get(), 64) != 0)
    return std::unexpected(Errno("forwarder on port " + std::to_string(port)));
  // Listening before the agent runs: its first connection waits in the backlog.
  pid_t child = ::fork();
  if (child < 0) return std::unexpected(Errno("fork"));
  if (child == 0) {
    // The grandchild is adopted by the sandbox's first process and ends with the sandbox.
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    ::signal(SIGPIPE, SIG_IGN);
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::close(devNull);
    }
    Serve({{l.Get(), [unixPath] { return ConnectUnix(unixPath); }}});
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return base::Ok();
}

}  // namespace corvd::sandbox
