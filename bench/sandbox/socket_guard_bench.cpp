// What the socket guard costs, each beside the same thing without it (today's sandbox): a
// connect() by an agent in user and network namespaces of its own under the sandbox's seccomp
// filter, to a socket of its own (non-blocking, and blocking, which the guard serves from a
// thread of its own) and to a TCP port; a tool call through the session's door on a new
// connection; and a session's start, where the guard replaces one cover per host socket (300
// of them here) by the filter's listener.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "sandbox/door.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/socket_guard.hpp"

namespace corvd {
namespace {

namespace fs = std::filesystem;

std::string TempFolder() {
  std::string t = "/var/tmp/corvd-guard-bench-XXXXXX";
  return ::mkdtemp(t.data()) ? t : std::string();
}

enum class Target { OwnSocket, OwnSocketBlocking, Tcp, DoorCall };

int UnixSocket(const std::string& path, bool blocking, sockaddr_un& sa) {
  sa = {};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
}

// The loopback of the child's network namespace, up.
void LoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    (void)::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  ::close(s);
}

// A child in user and network namespaces of its own under the sandbox's filter, with the guard
// or without it, that makes one connection each time it is asked.
class Agent {
 public:
  Agent(bool guarded, Target target, const std::string& path, std::vector<std::string> allowed) {
    int pair[2], ask[2], told[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 || ::pipe2(ask, O_CLOEXEC) != 0 ||
        ::pipe2(told, O_CLOEXEC) != 0)
      return;
    base::UniqueFd ours(pair[0]), theirs(pair[1]);
    ask_.Reset(ask[1]);
    told_.Reset(told[0]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(told[0]);
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(2);
      LoopbackUp();
      base::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t inLen = sizeof in;
      ::bind(tcp.Get(), reinterpret_cast<sockaddr*>(&in), inLen);
      ::listen(tcp.Get(), 4096);
      ::getsockname(tcp.Get(), reinterpret_cast<sockaddr*>(&in), &inLen);
      base::UniqueFd own;
      sockaddr_un sa{};
      if (target == Target::OwnSocket || target == Target::OwnSocketBlocking) {
        own.Reset(UnixSocket(path, false, sa));
        ::unlink(path.c_str());
        if (::bind(own.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(own.Get(), 4096) != 0)
          ::_exit(3);
      }
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !sandbox::ApplySeccomp(guarded ? theirs.Get() : -1))
        ::_exit(4);
      theirs.Reset();
      const std::string request =
          "POST /agent/x HTTP/1.1\r\nHost: corvd\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      char c;
      while (::read(ask[0], &c, 1) == 1) {
        char result = 'k';
        int fd = -1;
        if (target == Target::Tcp) {
          fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&in), inLen) != 0 && errno != EINPROGRESS) result = 'f';
        } else {
          fd = UnixSocket(path, target != Target::OwnSocket, sa);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) result = 'f';
        }
        if (target == Target::DoorCall && result == 'k') {
          (void)!::write(fd, request.data(), request.size());
          char buf[4096];
          std::string reply;
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
          if (!reply.starts_with("HTTP/1.1 200")) result = 'f';
        }
        ::close(fd);
        // What is waiting to be accepted goes, so the queue never fills.
        for (int l : {own.Get(), tcp.Get()})
          if (l >= 0)
            for (int a; (a = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) ::close(a);
        (void)!::write(told[1], &result, 1);
      }
      ::_exit(0);
    }
    theirs.Reset();
    if (guarded) guard_ = sandbox::SocketGuard::Start(std::move(ours), sandbox::SocketIdentities(allowed));
  }
  ~Agent() {
    ask_.Reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (guard_) guard_->Stop();
  }
  bool Once() {
    char c = 'c';
    return ::write(ask_.Get(), &c, 1) == 1 && ::read(told_.Get(), &c, 1) == 1 && c == 'k';
  }

 private:
  pid_t pid_ = -1;
  base::UniqueFd ask_, told_;
  std::unique_ptr<sandbox::SocketGuard> guard_;
};

// A server at a Unix socket that answers each request with an empty 200 and hangs up.
class Upstream {
 public:
  Upstream() {
    sockaddr_un sa{};
    listener_.Reset(UnixSocket(socket, true, sa));
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_.Get(), 64) != 0)
      listener_.Reset();
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{listener_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        base::UniqueFd c(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string got;
        char buf[4096];
        // The agent's request carries a body of two bytes.
        for (ssize_t n; got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 6;) {
          if ((n = ::read(c.Get(), buf, sizeof buf)) <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c.Get(), kReply, sizeof kReply - 1);
      }
    });
  }
  ~Upstream() {
    thread_.request_stop();
    thread_.join();
    fs::remove_all(dir);
  }
  const std::string dir = TempFolder();
  const std::string socket = dir + "/server.sock";

 private:
  base::UniqueFd listener_;
  std::jthread thread_;
};

void Connect(benchmark::State& state, Target target) {
  const bool guarded = state.range(0) != 0;
  Upstream up;
  std::unique_ptr<sandbox::Door> door;
  std::string path = up.dir + "/own.sock";
  if (target == Target::DoorCall) {
    auto d = sandbox::Door::Open(CORVD_PROGRAM, up.dir, "door", up.socket, 0);
    if (!d) return state.SkipWithError(d.error().Message().c_str());
    door = std::move(*d);
    path = door->Folder() + "/" + sandbox::kDoorGatewaySocket;
  }
  Agent agent(guarded, target, path, {path});
  for (auto _ : state)
    if (!agent.Once()) return state.SkipWithError("the connect failed");
  state.SetLabel(guarded ? "guarded" : "today");
}

void BM_ConnectOwnSocket(benchmark::State& state) {
  Connect(state, Target::OwnSocket);
}
void BM_ConnectOwnSocketBlocking(benchmark::State& state) {
  Connect(state, Target::OwnSocketBlocking);
}
void BM_ConnectTcpLoopback(benchmark::State& state) {
  Connect(state, Target::Tcp);
}
void BM_ToolCallThroughTheDoorOnANewConnection(benchmark::State& state) {
  Connect(state, Target::DoorCall);
}

// A session's start and end through the launcher, running `true`, with 300 sockets of other
// processes in a folder the sandbox sees: covered one by one (today) or left to the guard.
void BM_SessionStart(benchmark::State& state) {
  const bool guarded = state.range(0) != 0;
  const std::string dir = TempFolder();
  std::vector<base::UniqueFd> listeners;
  sandbox::Confinement c;
  c.writable = {dir};
  c.guardSockets = guarded;
  c.program = CORVD_PROGRAM;
  for (int i = 0; i < 300; ++i) {
    sockaddr_un sa{};
    const std::string path = dir + "/s" + std::to_string(i) + ".sock";
    base::UniqueFd fd(UnixSocket(path, false, sa));
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.Get(), 1) != 0)
      return state.SkipWithError("listen failed");
    c.hiddenSockets.push_back(path);
    listeners.push_back(std::move(fd));
  }
  for (auto _ : state) {
    auto r = sandbox::execInSandboxPlatform("true", {}, dir, c);
    if (!r || *r != 0) return state.SkipWithError(r ? "the run failed" : r.error().Message().c_str());
  }
  state.SetLabel(guarded ? "guarded" : "today, 300 covers");
  listeners.clear();
  fs::remove_all(dir);
}

BENCHMARK(BM_ConnectOwnSocket)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectOwnSocketBlocking)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectTcpLoopback)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolCallThroughTheDoorOnANewConnection)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionStart)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvd
