// The daemon as a whole: time from exec to the listening line and to the first health answer,
// health requests per second over one keep-alive connection, and resident memory when idle.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_program.hpp"

using namespace corvd::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Measures a real daemon process from the outside: its start-up time, its health requests over one
// open connection, and its resident memory at rest. The start-up benchmarks launch a new process
// in an empty or prepared temporary home on each iteration and report the time by hand, so
// preparing the home and stopping the process are not counted. The other two start one daemon
// before their loop and stop it after. In each case the port from WaitListening is needed before
// any request, and 0 stands for a failed start.
Daemon Start(const std::string& home) {
  return Daemon(home, {"serve", "--port", "0", "--no-browser", "--no-tray"}, {}, BenchProgram());
}

void Stop(Daemon& d) {
  d.Signal(SIGTERM);
  d.WaitExit();
}

void BM_ExecToListeningLine(benchmark::State& state) {
  for (auto _ : state) {
    TempHome home;
    // Read before the Daemon is constructed, because constructing it launches the process and that
    // cost belongs to the result.
    auto start = Clock::now();
    Daemon d(home.Path());
    if (d.WaitListening() == 0) state.SkipWithError("daemon did not start");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    Stop(d);
  }
}
BENCHMARK(BM_ExecToListeningLine)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ExecToFirstHealth(benchmark::State& state) {
  for (auto _ : state) {
    TempHome home;
    auto start = Clock::now();
    Daemon d = Start(home.Path());
    int port = d.WaitListening();
    // Asks again without a pause, so the time found is not rounded up to a sleep interval. The
    // port test keeps a failed start from looping forever.
    while (port > 0 && Call(port, "GET", "/api/health").status != 200) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    Stop(d);
  }
}
BENCHMARK(BM_ExecToFirstHealth)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Twenty stdio servers in a client's file, nineteen that answer their probe at once (the fixture
// server) and one that never does: the daemon answers health long before that probe's 30 s.
void WriteTwentyServers(const std::string& home) {
  // Each of the nineteen fixture entries ends with a comma, which the "silent" entry after them
  // needs; that last one has none, so the object stays valid JSON.
  std::string servers;
  for (int i = 0; i < 19; ++i)
    servers += "\"fixture-" + std::to_string(i) +
               "\": {\"command\": \"" CORVD_MCP_FIXTURE_SERVER "\", \"args\": [\"stdio\"]}, ";
  servers += R"("silent": {"command": "/bin/sleep", "args": ["600"]})";
  std::filesystem::create_directories(home + "/.config/Claude");
  std::ofstream(home + "/.config/Claude/claude_desktop_config.json") << "{\"mcpServers\": {" << servers << "}}";
}

void BM_ExecToFirstHealthWithTwentyStdioServers(benchmark::State& state) {
  for (auto _ : state) {
    TempHome home;
    WriteTwentyServers(home.Path());
    auto start = Clock::now();
    Daemon d = Start(home.Path());
    int port = d.WaitListening(std::chrono::seconds(90));
    if (port == 0) state.SkipWithError("daemon did not start");
    while (port > 0 && Call(port, "GET", "/api/health").status != 200) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    Stop(d);
  }
}
BENCHMARK(BM_ExecToFirstHealthWithTwentyStdioServers)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One request on an open keep-alive connection; reads the reply by its Content-Length.
bool HealthOnce(int fd, std::string& buf) {
  static const std::string req = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // A partial write counts as a failure; the rest of the request is not sent later.
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
  buf.clear();
  char tmp[4096];
  for (;;) {
    // The reply may arrive in pieces, so the whole buffer is examined again after each read. With
    // the header's blank line found at offset 100 and a length of 15, the reply is complete at 119
    // bytes.
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      // The searched text is 16 characters long, and stoul stops at the carriage return after the
      // digits. Without the header the body counts as empty.
      size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + len) return true;
    }
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    // Zero means the daemon closed the connection and a negative value an error; either way the
    // reply can no longer be completed.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

void BM_HealthKeepAlive(benchmark::State& state) {
  TempHome home;
  Daemon d(home.Path());
  int port = d.WaitListening();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An error set before the loop makes the loop run zero times, so control goes on to closing the
  // socket and stopping the daemon.
  if (port == 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("cannot connect");
  }
  std::string buf;
  for (auto _ : state) {
    if (!HealthOnce(fd, buf)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  Stop(d);
}
BENCHMARK(BM_HealthKeepAlive)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// Reads the VmRSS line of the process's status file in /proc. Skipping the 6 characters of the
// label leaves blanks, which stol passes over, and the number; it stops before the unit. A file
// that cannot be opened, or one without that line, gives 0.
long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

void BM_IdleResidentMemory(benchmark::State& state) {
  TempHome home;
  Daemon d(home.Path());
  int port = d.WaitListening();
  Call(port, "GET", "/api/health");
  // Half a second after the first request lets start-up work settle before the memory is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss = 0;
  // The reading itself is the result, reported as a counter; the time of this single iteration has
  // no meaning of its own.
  for (auto _ : state) rss = RssKiB(d.Pid());
  state.counters["rss_KiB"] = static_cast<double>(rss);
  Stop(d);
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

}  // namespace
