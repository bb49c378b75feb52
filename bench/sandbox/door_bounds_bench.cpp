// What the door's relay holds when the daemon does not keep up, for an earlier corvd (the
// program named by CORVD_BASELINE, argument 0; skipped without it) and this build's (argument
// 1), in one run:
//   UnreadConnections: 2,000 connections through the door, each sending what its socket takes
//     (up to 1 MiB), to a daemon that accepts them and reads nothing; counter: the
//     relay's resident memory grown, in MiB.
//   WaitingConnects: 2,000 connections through the door to a daemon whose queue is full and
//     that accepts nothing; counter: the relay's processor time per second of waiting, in ms.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "sandbox/door.hpp"

namespace corvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kConnections = 2000;

// The program of argument 0 or 1; empty when no baseline is named.
std::string Program(const benchmark::State& state) {
  if (state.range(0) == 1) return CORVD_PROGRAM;
  const char* baseline = std::getenv("CORVD_BASELINE");
  return baseline ? baseline : "";
}

// Room for both ends of every connection.
[[maybe_unused]] const bool kDescriptors = [] {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}();

double ResidentMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// User and system time of a process so far.
std::chrono::milliseconds ProcessorTime(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

base::UniqueFd UnixSocket() {
  return base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  return sa;
}

// A stand-in for the daemon's door socket: a listener that accepts every connection and reads
// nothing (accepting), or one whose queue of one is full and that accepts nothing.
class StillDaemon {
 public:
  StillDaemon(const std::string& path, bool accepting) : fd_(UnixSocket()) {
    const sockaddr_un sa = Address(path);
    if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_.Get(), accepting ? 4096 : 0) != 0)
      return;
    ok_ = true;
    if (!accepting) {
      // Fill its queue.
      filler_ = UnixSocket();
      ok_ = ::connect(filler_.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held_.emplace_back(c);
      }
    });
  }
  ~StillDaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Ok() const { return ok_; }

 private:
  base::UniqueFd fd_, filler_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<base::UniqueFd> held_;
  std::thread thread_;
};

// Connections to the door's gateway socket, each sending what its socket takes, up to `bytes`,
// in a few rounds (what the relay takes of them makes room for more).
std::vector<base::UniqueFd> Crowd(const std::string& door, std::size_t bytes) {
  std::vector<base::UniqueFd> fds;
  std::vector<std::size_t> sent;
  const sockaddr_un sa = Address(door);
  for (int i = 0; i < kConnections; ++i) {
    base::UniqueFd fd = UnixSocket();
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) break;
    fds.push_back(std::move(fd));
    sent.push_back(0);
  }
  const std::string chunk(64 * 1024, 'x');
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < fds.size(); ++i)
      while (sent[i] < bytes) {
        const ssize_t n =
            ::send(fds[i].Get(), chunk.data(), std::min(chunk.size(), bytes - sent[i]), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent[i] += static_cast<std::size_t>(n);
      }
    std::this_thread::sleep_for(500ms);
  }
  return fds;
}

struct Scene {
  std::string dir;
  std::unique_ptr<StillDaemon> daemon;
  std::unique_ptr<sandbox::Door> door;
  std::string error;

  Scene(const std::string& program, bool accepting) {
    std::string t = "/tmp/corvd-door-bounds-XXXXXX";
    dir = ::mkdtemp(t.data()) ? t : std::string();
    daemon = std::make_unique<StillDaemon>(dir + "/daemon.sock", accepting);
    if (dir.empty() || !daemon->Ok()) {
      error = "no stand-in daemon";
      return;
    }
    auto d = sandbox::Door::Open(program, dir, "door", dir + "/daemon.sock", 0);
    if (!d) {
      error = d.error().Message();
      return;
    }
    door = std::move(*d);
    // The relay takes connections once it has started.
    std::this_thread::sleep_for(300ms);
  }
  ~Scene() {
    door.reset();
    daemon.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string Gateway() const { return door->Folder() + "/" + sandbox::kDoorGatewaySocket; }
};

void BM_UnreadConnections(benchmark::State& state) {
  const std::string program = Program(state);
  if (program.empty()) return state.SkipWithError("no CORVD_BASELINE");
  double grown = 0;
  std::size_t opened = 0;
  for (auto _ : state) {
    Scene s(program, true);
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const double before = ResidentMiB(s.door->RelayPid());
    auto fds = Crowd(s.Gateway(), std::size_t{1} << 20);
    opened = fds.size();
    // Let the relay take whatever it would.
    std::this_thread::sleep_for(2s);
    grown = ResidentMiB(s.door->RelayPid()) - before;
  }
  state.counters["connections"] = static_cast<double>(opened);
  state.counters["relay_grown_MiB"] = grown;
}

void BM_WaitingConnects(benchmark::State& state) {
  const std::string program = Program(state);
  if (program.empty()) return state.SkipWithError("no CORVD_BASELINE");
  double perSecond = 0;
  std::size_t opened = 0;
  for (auto _ : state) {
    Scene s(program, false);
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    auto fds = Crowd(s.Gateway(), 64);
    opened = fds.size();
    std::this_thread::sleep_for(1s);
    const auto t0 = ProcessorTime(s.door->RelayPid());
    std::this_thread::sleep_for(3s);
    perSecond = static_cast<double>((ProcessorTime(s.door->RelayPid()) - t0).count()) / 3;
  }
  state.counters["connections"] = static_cast<double>(opened);
  state.counters["relay_cpu_ms_per_s"] = perSecond;
}

BENCHMARK(BM_UnreadConnections)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitingConnects)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvd
