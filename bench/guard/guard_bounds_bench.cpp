// What `corvd guard` holds under hostile anonymous callers, for an earlier corvd (the program
// named by CORVD_BASELINE, argument 0; skipped without it) and this build's (argument 1), in one
// run, each a real guard (default settings, anonymous callers let in at tier 0) in front of an
// upstream in this process:
//   UnreadReplies: 64 callers of one address each ask for a 4 MB tool result and read none of
//     it; counters: the guard's resident memory grown after 15 s and at its peak, in MiB, and
//     the replies the upstream could write whole meanwhile.
//   UnfinishedHeads: 2,000 connections (50 per address) each hold an unfinished 62 KiB head,
//     with --body-budget-mib 8; counters: the guard's resident memory grown after 3 s and at its
//     peak, in MiB.
//   HeldCalls: at a soft open-file limit of 1,024, 320 calls from 5 addresses (64 each) that the
//     upstream holds; counters: the guard's descriptors and threads, and how long a sixth
//     address's call waits for any answer (30 s at most; its status, 0 for none).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"

namespace corvd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Room for every connection's end here; a peer gone must not end this process.
[[maybe_unused]] const bool kSetUp = [] {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}();

std::string Program(const benchmark::State& state) {
  if (state.range(0) == 1) return CORVD_PROGRAM;
  const char* baseline = std::getenv("CORVD_BASELINE");
  return baseline ? baseline : "";
}

std::size_t StatusNumber(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
  return 0;
}

std::size_t Descriptors(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

int FreePort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

// A connection from the loopback address `from`; -1 on failure.
int ConnectFrom(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  int small = 16 << 10;  // as a client that does not read keeps it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Call(int port, const std::string& arguments, int id) {
  const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                           R"(,"method":"tools/call","params":{"name":"echo","arguments":)" + arguments + "}}";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Tool calls answered with a text of the size asked ({"size":n}) or held until released
// ({"hold":true}); initialize as a server would.
class Upstream {
 public:
  Upstream() {
    if (auto l = server_.ListenTCP("127.0.0.1", 0)) port_ = l->port;
  }
  ~Upstream() {
    Release();
    (void)server_.Shutdown(2s);
  }
  int Port() const { return port_; }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    (void)r.LoadBody(1 << 20);
    auto v = base::json::Parse(r.Body());
    if (!v || !v->is_object() || !v->as_object().contains("id")) {
      w.WriteHeader(202);
      return;
    }
    json::object o{{"jsonrpc", "2.0"}, {"id", v->at("id")}};
    const auto* method = v->as_object().if_contains("method");
    if (method && *method == "initialize") {
      o["result"] = json::object{{"protocolVersion", "2025-03-26"},
                                 {"capabilities", json::object{{"tools", json::object{}}}},
                                 {"serverInfo", json::object{{"name", "up"}, {"version", "1"}}}};
    } else if (method && *method == "tools/call") {
      const auto& args = v->at("params").at("arguments").as_object();
      std::string text = "ok";
      if (args.contains("hold")) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 60s, [&] { return released_; });
      }
      if (const auto* size = args.if_contains("size")) text.assign(size->to_number<std::size_t>(), 'r');
      o["result"] = json::object{{"content", json::array{json::object{{"type", "text"}, {"text", text}}}}};
    } else {
      o["result"] = json::object{};
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Marshal(o));
    std::lock_guard lk(mu_);
    ++answered_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int answered_ = 0;
  int port_ = 0;
  http::Server server_{[this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); },
                       http::ServerOptions{.maxWorkers = 1024}};
};

// A guard of `program` with a HOME of its own, in front of the upstream.
struct GuardUnderTest {
  std::string home;
  int port = FreePort();
  std::unique_ptr<base::Process> proc;
  std::string error;

  GuardUnderTest(const std::string& program, int upstream, std::vector<std::string> flags, bool softLimit1024 = false) {
    std::string t = "/tmp/corvd-guard-bounds-XXXXXX";
    home = ::mkdtemp(t.data()) ? t : std::string();
    base::ProcessOptions o;
    if (softLimit1024) o.argv = {"/bin/sh", "-c", "ulimit -Sn 1024 && exec \"$0\" \"$@\""};
    for (std::string a :
         {program, std::string("guard"), std::string("--upstream"),
          "http://127.0.0.1:" + std::to_string(upstream) + "/", std::string("--port"), std::to_string(port),
          std::string("--min-accountability-tier"), std::string("0"), std::string("--rate"), std::string("1000000/min"),
          std::string("--burst"), std::string("1000000")})
      o.argv.push_back(a);
    o.argv.insert(o.argv.end(), flags.begin(), flags.end());
    o.env = {{"HOME", home}};
    auto p = base::Process::Start(o);
    if (!p) {
      error = p.error().Message();
      return;
    }
    proc = std::move(*p);
    for (int i = 0; i < 300; ++i) {
      if (int fd = ConnectFrom("127.0.0.1", port); fd >= 0) {
        ::close(fd);
        std::this_thread::sleep_for(200ms);
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    error = "the guard did not listen";
  }
  ~GuardUnderTest() {
    if (proc) (void)proc->Kill(), (void)proc->Wait();
    if (!home.empty()) fs::remove_all(home);
  }
  int Pid() const { return proc->Pid(); }
  double ResidentMiB() const { return static_cast<double>(StatusNumber(Pid(), "VmRSS")) / 1024; }
  double PeakMiB() const { return static_cast<double>(StatusNumber(Pid(), "VmHWM")) / 1024; }
};

struct Connections {
  std::vector<int> fds;
  ~Connections() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void Send(int port, const std::string& from, const std::string& bytes) {
    const int fd = ConnectFrom(from, port);
    if (fd >= 0) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    fds.push_back(fd);
  }
};

void BM_UnreadReplies(benchmark::State& state) {
  const std::string program = Program(state);
  if (program.empty()) return state.SkipWithError("no CORVD_BASELINE");
  double grown = 0, peak = 0, answered = 0;
  for (auto _ : state) {
    Upstream up;
    GuardUnderTest g(program, up.Port(), {});
    if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
    const double before = g.ResidentMiB();
    Connections c;
    for (int i = 0; i < 64; ++i) c.Send(g.port, "127.0.7.1", Call(g.port, R"({"size":4000000})", i + 1));
    std::this_thread::sleep_for(15s);
    grown = g.ResidentMiB() - before;
    peak = g.PeakMiB() - before;
    answered = up.Answered();
  }
  state.counters["guard_grown_MiB"] = grown;
  state.counters["guard_peak_MiB"] = peak;
  state.counters["upstream_answered"] = answered;
}

void BM_UnfinishedHeads(benchmark::State& state) {
  const std::string program = Program(state);
  if (program.empty()) return state.SkipWithError("no CORVD_BASELINE");
  double grown = 0, peak = 0;
  for (auto _ : state) {
    Upstream up;
    GuardUnderTest g(program, up.Port(), {"--body-budget-mib", "8"});
    if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
    const double before = g.ResidentMiB();
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(62 * 1024, 'a');
    Connections c;
    for (int i = 0; i < 2000; ++i) c.Send(g.port, "127.0.8." + std::to_string(1 + i / 50), head);
    std::this_thread::sleep_for(3s);
    grown = g.ResidentMiB() - before;
    peak = g.PeakMiB() - before;
  }
  state.counters["guard_grown_MiB"] = grown;
  state.counters["guard_peak_MiB"] = peak;
}

void BM_HeldCalls(benchmark::State& state) {
  const std::string program = Program(state);
  if (program.empty()) return state.SkipWithError("no CORVD_BASELINE");
  double waited = 0, status = 0, descriptors = 0, threads = 0;
  for (auto _ : state) {
    Upstream up;
    GuardUnderTest g(program, up.Port(), {}, true);
    if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
    Connections c;
    for (int a = 1; a <= 5; ++a)
      for (int i = 0; i < 64; ++i)
        c.Send(g.port, "127.0.9." + std::to_string(a), Call(g.port, R"({"hold":true})", i + 1));
    std::this_thread::sleep_for(3s);
    descriptors = static_cast<double>(Descriptors(g.Pid()));
    threads = static_cast<double>(StatusNumber(g.Pid(), "Threads"));
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ConnectFrom("127.0.9.6", g.port);
    std::string got;
    if (fd >= 0) {
      const std::string req = Call(g.port, "{}", 1);
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    status = got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
    up.Release();
  }
  state.counters["guard_descriptors"] = descriptors;
  state.counters["guard_threads"] = threads;
  state.counters["sixth_caller_s"] = waited;
  state.counters["sixth_caller_status"] = status;
}

BENCHMARK(BM_UnreadReplies)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnfinishedHeads)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldCalls)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvd
