// What the session's door costs. A request through the door (its relay, a Unix socket in and one
// out) against the same request straight to the server's socket, with a small answer and with a
// 4 MiB one; a new connection for each
// request through the door, through a thread-per-connection relay (as the door had before) and
// straight to the server's socket; a tool call's governance check
// through the door and the sandboxed-peer guard, to the daemon's door listener (the session told
// once per connection, checked at each request) against the daemon's own socket (where the guard
// looks at nothing for it), on a kept connection and on a fresh one each time; a session start
// with its own network and door against the sandbox start without them; and the sandboxed-peer
// guard's placement of a guarded write over TCP with 2,000 more processes on the machine, by the
// running sandboxes' own processes against a holder scan of every process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "http/client.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "platform/socket_peer.hpp"
#include "sandbox/door.hpp"
#include "sandbox/network.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/sandbox_record.hpp"
#include "server/sandboxed_peer.hpp"

namespace corvd {
namespace {

namespace fs = std::filesystem;

std::string TempFolder() {
  std::string t = "/tmp/corvd-door-bench-XXXXXX";
  return ::mkdtemp(t.data()) ? t : std::string();
}

struct Upstream {
  std::string dir = TempFolder();
  std::string socket = dir + "/server.sock";
  http::Server server{[](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
  }};
  Upstream() { (void)server.ListenUnix(socket); }
  ~Upstream() {
    (void)server.Shutdown(std::chrono::seconds(2));
    fs::remove_all(dir);
  }
};

void Call(benchmark::State& state, const std::string& socket) {
  http::Client client(http::ClientOptions{.unixSocketPath = socket});
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://corvd/agent/x";
  req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})";
  // Once before timing: a relay program takes its first connection only once it has started.
  if (auto r = client.Do(base::Context::Background(), req); !r || r->status != 200)
    return state.SkipWithError("the first call failed");
  for (auto _ : state) {
    auto r = client.Do(base::Context::Background(), req);
    if (!r || r->status != 200) return state.SkipWithError("the call failed");
  }
}

void BM_ToolCallStraightToTheSocket(benchmark::State& state) {
  Upstream up;
  Call(state, up.socket);
}

void BM_ToolCallThroughTheDoor(benchmark::State& state) {
  Upstream up;
  auto door = sandbox::Door::Open(CORVD_PROGRAM, up.dir, "door", up.socket, 0);
  if (!door) return state.SkipWithError(door.error().Message().c_str());
  Call(state, (*door)->Folder() + "/" + sandbox::kDoorGatewaySocket);
}

// A call whose answer is 4 MiB (a large tool result), so the relay's copying shows.
void LargeAnswers(benchmark::State& state, bool throughTheDoor) {
  Upstream up;
  const std::string answer(size_t{4} << 20, 'x');
  http::Server big{[&answer](http::ResponseWriter& w, http::Request&) { (void)w.Write(answer); }};
  const std::string socket = up.dir + "/big.sock";
  if (!big.ListenUnix(socket)) return state.SkipWithError("listen");
  std::unique_ptr<sandbox::Door> door;
  if (throughTheDoor) {
    auto d = sandbox::Door::Open(CORVD_PROGRAM, up.dir, "door", socket, 0);
    if (!d) return state.SkipWithError(d.error().Message().c_str());
    door = std::move(*d);
  }
  http::Client client(
      http::ClientOptions{.unixSocketPath = door ? door->Folder() + "/" + sandbox::kDoorGatewaySocket : socket});
  http::ClientRequest req;
  req.method = "GET";
  req.url = "http://corvd/result";
  for (auto _ : state) {
    auto r = client.Do(base::Context::Background(), req);
    if (!r || r->body.size() != answer.size()) return state.SkipWithError("the call failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  (void)big.Shutdown(std::chrono::seconds(2));
}

void BM_LargeAnswerStraightToTheSocket(benchmark::State& state) {
  LargeAnswers(state, false);
}

void BM_LargeAnswerThroughTheDoor(benchmark::State& state) {
  LargeAnswers(state, true);
}

// The daemon's two local sockets behind the sandboxed-peer guard, answering every request, and a
// session whose relay is a door's (this process stands for its sandbox).
struct GuardedDaemon {
  std::string dir = TempFolder();
  std::string data = dir + "/data";
  std::string own = dir + "/gateway.sock", door = dir + "/door.sock";
  http::Server server{server::SandboxedPeerGuard(data)([](http::ResponseWriter& w, http::Request&) {
                        w.Header().Set("Content-Type", "application/json");
                        (void)w.Write("{\"decision\":\"allow\"}");
                      }),
                      http::ServerOptions{.identify = server::DoorSessionOf(data)}};
  GuardedDaemon() {
    (void)server.ListenUnix(own);
    (void)server.ListenUnix(door, server::kDoorListener);
  }
  ~GuardedDaemon() {
    (void)server.Shutdown(std::chrono::seconds(2));
    fs::remove_all(dir);
  }
  bool Record(const sandbox::Door& d) {
    char ns[64];
    ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    return n > 0 &&
           sandbox::RecordSandbox(data, "ab12",
                                  {std::string(ns, static_cast<size_t>(n)), ::getpid(), d.RelayPid(), d.RelayStart()})
               .has_value();
  }
};

int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A new connection each time, one request on it (the client says Connection: close): straight
// to the server's socket (the baseline), through the door's relay (one loop for every
// connection), and through a relay as the door had it before, a thread (with its stack and malloc
// arena) started for each connection.
int FreshRequest(const std::string& socket) {
  int fd = ConnectTo(socket);
  if (fd < 0) return 0;
  static const std::string req = "GET /api/health HTTP/1.1\r\nHost: corvd\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
}

void FreshConnections(benchmark::State& state, const std::string& socket) {
  // Once before timing: a relay program takes its first connection only once it has started.
  if (FreshRequest(socket) != 200) return state.SkipWithError("the first request failed");
  for (auto _ : state)
    if (FreshRequest(socket) != 200) return state.SkipWithError("the request failed");
}

void BM_NewConnectionStraightToTheSocket(benchmark::State& state) {
  Upstream up;
  FreshConnections(state, up.socket);
}

void BM_NewConnectionThroughTheDoor(benchmark::State& state) {
  Upstream up;
  auto door = sandbox::Door::Open(CORVD_PROGRAM, up.dir, "door", up.socket, 0);
  if (!door) return state.SkipWithError(door.error().Message().c_str());
  FreshConnections(state, (*door)->Folder() + "/" + sandbox::kDoorGatewaySocket);
}

// The relay as it was: a thread for each connection, copying both ways until both have ended.
void OldSplice(int a, int b) {
  char buf[64 * 1024];
  bool aOpen = true, bOpen = true;
  while (aOpen || bOpen) {
    pollfd p[2] = {{aOpen ? a : -1, POLLIN, 0}, {bOpen ? b : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        (i == 0 ? aOpen : bOpen) = false;
        ::shutdown(to, SHUT_WR);
        if (n < 0) return;
        continue;
      }
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

[[noreturn]] void OldRelay(int listener, std::string target) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c, target] {
      int up = ConnectTo(target);
      if (up >= 0) {
        OldSplice(c, up);
        ::close(up);
      }
      ::close(c);
    }).detach();
  }
}

void BM_NewConnectionThroughAThreadPerConnectionRelay(benchmark::State& state) {
  const std::string dir = TempFolder(), in = dir + "/relay.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", in.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 64) != 0)
    return state.SkipWithError("listen");
  Upstream up;
  // A process of its own, as the relay is; forked before the server's threads would matter to it.
  const pid_t relay = ::fork();
  if (relay == 0) OldRelay(listener, up.socket);
  ::close(listener);
  FreshConnections(state, in);
  ::kill(relay, SIGKILL);
  ::waitpid(relay, nullptr, 0);
  fs::remove_all(dir);
}

// One governance check on fd; the status of its answer, 0 when none came whole.
int Check(int fd) {
  static const std::string body =
      R"({"tool_name":"bash","arguments":"{\"command\":\"ls\"}","ruleset_id":"corvd-personal"})";
  const std::string req =
      "POST /api/tools-governance/check HTTP/1.1\r\nHost: corvd\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
  std::string got;
  char buf[4096];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = got.find("Content-Length: ");
      const size_t len = cl == std::string::npos ? 0 : std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() >= end + 4 + len) return std::atoi(got.c_str() + 9);
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
}

// range(0): a fresh connection for each call (1) or one kept (0).
void CheckThroughTheDoor(benchmark::State& state, bool toItsOwnListener) {
  GuardedDaemon daemon;
  auto door =
      sandbox::Door::Open(CORVD_PROGRAM, daemon.dir, "door-folder", toItsOwnListener ? daemon.door : daemon.own, 0);
  if (!door) return state.SkipWithError(door.error().Message().c_str());
  if (!daemon.Record(**door)) return state.SkipWithError("no record");
  const std::string in = (*door)->Folder() + "/" + sandbox::kDoorGatewaySocket;
  const bool fresh = state.range(0) == 1;
  base::UniqueFd kept;
  for (auto _ : state) {
    if (fresh || !kept) kept = base::UniqueFd(ConnectTo(in));
    if (Check(kept.Get()) != 200) return state.SkipWithError("the check was not answered");
  }
}

void BM_CheckThroughTheDoorToTheDaemonsSocket(benchmark::State& state) {
  CheckThroughTheDoor(state, false);
}

void BM_CheckThroughTheDoorToItsOwnListener(benchmark::State& state) {
  CheckThroughTheDoor(state, true);
}

// A sandbox's start as the launcher makes it (bwrap reports its first process and waits until it
// is let go), running `true`; with its own network namespace and the stack attached, and the
// session's door opened and closed, against the same start without them.
void StartSandbox(benchmark::State& state, bool network) {
  auto bwrap = base::LookPath("bwrap");
  if (!bwrap) return state.SkipWithError("bwrap not installed");
  Upstream up;
  for (auto _ : state) {
    std::unique_ptr<sandbox::Door> door;
    if (network) {
      auto d = sandbox::Door::Open(CORVD_PROGRAM, up.dir, base::RandomHex(6), up.socket, 0);
      if (!d) return state.SkipWithError(d.error().Message().c_str());
      door = std::move(*d);
    }
    int info[2], block[2];
    if (::pipe2(info, O_CLOEXEC) != 0 || ::pipe2(block, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
    base::UniqueFd infoRead(info[0]), infoWrite(info[1]), blockRead(block[0]), blockWrite(block[1]);
    base::ProcessOptions o;
    o.argv = {*bwrap,
              "--die-with-parent",
              "--unshare-pid",
              "--unshare-user",
              "--ro-bind",
              "/",
              "/",
              "--dev",
              "/dev",
              "--proc",
              "/proc",
              "--info-fd",
              "3",
              "--block-fd",
              "4"};
    if (network) o.argv.push_back("--unshare-net");
    o.argv.insert(o.argv.end(), {"--", "true"});
    o.extraFds = {infoWrite.Get(), blockRead.Get()};
    auto p = base::Process::Start(o);
    if (!p) return state.SkipWithError(p.error().Message().c_str());
    infoWrite.Reset();
    blockRead.Reset();
    std::string text;
    char buf[512];
    ssize_t n;
    while (text.find('}') == std::string::npos && (n = ::read(infoRead.Get(), buf, sizeof buf)) > 0)
      text.append(buf, static_cast<size_t>(n));
    const auto at = text.find("\"child-pid\": ");
    const int init = at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 13);
    std::unique_ptr<sandbox::SandboxNetwork> net;
    if (network) {
      auto a = sandbox::SandboxNetwork::Attach(init, std::chrono::seconds(10));
      if (!a) return state.SkipWithError(a.error().Message().c_str());
      net = std::move(*a);
    }
    (void)!::write(blockWrite.Get(), "1", 1);
    blockWrite.Reset();
    auto st = (*p)->Wait();
    if (!st || !st->Success()) return state.SkipWithError("the run failed");
  }
}

void BM_SessionStartWithoutNetworkOrDoor(benchmark::State& state) {
  StartSandbox(state, false);
}

void BM_SessionStartWithNetworkAndDoor(benchmark::State& state) {
  StartSandbox(state, true);
}

// Processes that wait until the benchmark ends.
struct Crowd {
  std::vector<pid_t> pids;
  explicit Crowd(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t p = ::fork();
      if (p == 0) {
        ::pause();
        ::_exit(0);
      }
      if (p > 0) pids.push_back(p);
    }
  }
  ~Crowd() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
};

// A loopback connection and the request the daemon would have read from it.
struct Connection {
  base::UniqueFd listener, client, accepted;
  http::Request req;
  Connection() {
    listener = base::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), len);
    ::listen(listener.Get(), 1);
    ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    client = base::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    ::connect(client.Get(), reinterpret_cast<sockaddr*>(&sa), len);
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    accepted = base::UniqueFd(::accept(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &plen));
    req = *http::NewRequest("PUT", "/api/settings/log-only-mode");
    req.peer.transport = http::PeerInfo::Transport::Tcp;
    req.peer.localIP = req.peer.remoteIP = "127.0.0.1";
    req.peer.localPort = ntohs(sa.sin_port);
    req.peer.remotePort = ntohs(peer.sin_port);
  }
};

constexpr int kCrowd = 2000;

void BM_GuardedWriteHolderScanOfEveryProcess(benchmark::State& state) {
  Crowd crowd(kCrowd);
  Connection c;
  for (auto _ : state) {
    auto row =
        platform::TCPPeerSocket(c.req.peer.localIP, c.req.peer.localPort, c.req.peer.remoteIP, c.req.peer.remotePort);
    if (!row) return state.SkipWithError("no socket row");
    for (int pid : platform::ProcessesHoldingSocket(row->inode))
      benchmark::DoNotOptimize(platform::PIDNamespaceOf(pid));
  }
  state.counters["processes"] = static_cast<double>(crowd.pids.size());
}

void BM_GuardedWriteWithASessionRunning(benchmark::State& state) {
  Crowd crowd(kCrowd);
  Connection c;
  const std::string data = TempFolder();
  // A session whose sandbox is one of the crowd: its processes are read, the crowd's are not.
  char ns[64];
  ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
  (void)sandbox::RecordSandbox(data, "ab12",
                               {std::string(ns, static_cast<size_t>(std::max<ssize_t>(n, 0))), crowd.pids.front()});
  for (auto _ : state)
    if (server::PlacePeer(c.req, data) != server::PeerPlace::Ordinary) return state.SkipWithError("misplaced");
  fs::remove_all(data);
  state.counters["processes"] = static_cast<double>(crowd.pids.size());
}

void BM_GuardedWriteWithNoSession(benchmark::State& state) {
  Crowd crowd(kCrowd);
  Connection c;
  const std::string data = TempFolder();
  for (auto _ : state) benchmark::DoNotOptimize(server::PlacePeer(c.req, data));
  fs::remove_all(data);
}

BENCHMARK(BM_ToolCallStraightToTheSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolCallThroughTheDoor)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeAnswerStraightToTheSocket)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeAnswerThroughTheDoor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewConnectionStraightToTheSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewConnectionThroughTheDoor)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewConnectionThroughAThreadPerConnectionRelay)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckThroughTheDoorToTheDaemonsSocket)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckThroughTheDoorToItsOwnListener)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionStartWithoutNetworkOrDoor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionStartWithNetworkAndDoor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuardedWriteHolderScanOfEveryProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuardedWriteWithASessionRunning)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuardedWriteWithNoSession)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvd
