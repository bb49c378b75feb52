// What the gateway adds to a tools/call: the same upstream (the C++ fixture server) called
// directly over stdio, through /mcp (streamable HTTP), and through the shim (corvd-shim over
// stdio, relaying to /agent on the gateway's Unix socket), in one run with the whole road on:
// policy, interception, scanner and the audit engine writing every call to a real store.
// Calls go round-robin over the three paths, in every order, so that all see the same machine;
// the counters are the median and 99th percentile of each path and what /mcp and the shim add
// to direct.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bench_road.hpp"
#include "gateway/agent_handler.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/client.hpp"
#include "mcp/stdio_client.hpp"
#include "mcp/streamable_client.hpp"

using namespace corvd;
using Clock = std::chrono::steady_clock;

namespace {

const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// CORVD_BENCH_SHIM in the environment measures another build of the shim on the same road.
std::string ShimProgram() {
  const char* other = std::getenv("CORVD_BENCH_SHIM");
  return other && *other ? other : CORVD_BENCH_SHIM;
}

gateway::ServerConfig FixtureConfig() {
  return {.ID = "fixture", .Name = "fixture", .Command = CORVD_BENCH_FIXTURE_SERVER, .Args = {"stdio"}};
}

std::unique_ptr<mcp::Client> Connect(std::unique_ptr<mcp::ClientTransport> t) {
  auto c = std::make_unique<mcp::Client>(std::move(t));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  if (!c->Initialize(ctx, {"bench", "1"})) return nullptr;
  return c;
}

double Percentile(std::vector<double>& v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

// CORVD_BENCH_TRACE in the environment names a file that gets one line per call: its path,
// when it started (steady clock, which is CLOCK_MONOTONIC, in nanoseconds) and how long it took
// in microseconds; set beside a scheduler trace taken with the same clock (perf sched record
// -k CLOCK_MONOTONIC), it shows which hand-off a slow call waited on.
void WriteCallTrace(const char* const (&names)[3], const std::vector<Clock::time_point> (&starts)[3],
                    const std::vector<double> (&us)[3]) {
  const char* path = std::getenv("CORVD_BENCH_TRACE");
  if (!path || !*path) return;
  std::ofstream out(path);
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < starts[i].size(); ++k)
      out << names[i] << ' ' << starts[i][k].time_since_epoch().count() << ' ' << us[i][k] << '\n';
  }
}

void GatewayOverhead(benchmark::State& state) {
  bench::BenchRoad road(FixtureConfig());
  if (!road.error.empty()) {
    state.SkipWithError(road.error.c_str());
    return;
  }
  auto cfg = FixtureConfig();
  auto direct = Connect(
      std::make_unique<mcp::StdioClientTransport>(mcp::StdioClientOptions{.command = cfg.Command, .args = cfg.Args}));
  auto streamable =
      mcp::StreamableHTTPClientTransport::Create({.url = road.base + "/mcp/fixture", .openGetStream = false});
  auto viaMcp = streamable ? Connect(std::move(*streamable)) : nullptr;
  auto viaShim = Connect(std::make_unique<mcp::StdioClientTransport>(
      mcp::StdioClientOptions{.command = ShimProgram(),
                              .args = {"--server", "fixture"},
                              .env = {{"CORVD_SOCKET_PATH", road.socket}, {"HOME", road.dir.string()}}}));
  if (!direct || !viaMcp || !viaShim) {
    state.SkipWithError("could not open the three sessions");
    return;
  }
  auto req = mcp::CallToolRequest::Make("echo", {{"message", "hello, gateway"}});
  mcp::Client* clients[3] = {direct.get(), viaMcp.get(), viaShim.get()};
  std::vector<double> us[3];
  for (auto& v : us) v.reserve(static_cast<std::size_t>(state.max_iterations));
  std::vector<Clock::time_point> starts[3];
  for (auto& v : starts) v.reserve(static_cast<std::size_t>(state.max_iterations));
  // Each round takes the paths in the next of the six orders, so that every path follows
  // every other equally often: what ran just before a call (and on which CPU) moves its
  // latency by tens of microseconds on a virtual machine.
  constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  int round = 0;
  for (auto _ : state) {
    for (int i : kOrders[round++ % 6]) {
      auto t0 = Clock::now();
      auto r = clients[i]->CallTool(base::Context::Background(), req);
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
      us[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      starts[i].push_back(t0);
    }
  }
  const char* names[3] = {"direct", "mcp", "shim"};
  WriteCallTrace(names, starts, us);
  double p50[3], p99[3];
  for (int i = 0; i < 3; ++i) {
    p50[i] = Percentile(us[i], 50);
    p99[i] = Percentile(us[i], 99);
    state.counters[std::string(names[i]) + "_p50_us"] = p50[i];
    state.counters[std::string(names[i]) + "_p99_us"] = p99[i];
  }
  for (int i = 1; i < 3; ++i) {
    state.counters[std::string(names[i]) + "_added_p50_us"] = p50[i] - p50[0];
    state.counters[std::string(names[i]) + "_added_p99_us"] = p99[i] - p99[0];
  }
  for (auto* c : clients) (void)c->Close();
}

void BM_GatewayOverhead(benchmark::State& state) {
  GatewayOverhead(state);
}

BENCHMARK(BM_GatewayOverhead)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same road with all of it on one CPU (this thread's, chosen when the run starts; the
// road's threads and processes inherit it): what the road costs by itself, without waking
// other CPUs. On a virtual machine whose idle CPUs halt, each such wake-up costs tens of
// microseconds and now and then milliseconds, in the median and the tail of every path.
void BM_GatewayOverheadOneCpu(benchmark::State& state) {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return state.SkipWithError("sched_getaffinity");
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return state.SkipWithError("sched_setaffinity");
  GatewayOverhead(state);
  (void)::sched_setaffinity(0, sizeof all, &all);
}

BENCHMARK(BM_GatewayOverheadOneCpu)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Where a shim call's time goes besides its own latency: the context switches (voluntary: a
// thread waited; involuntary: it was preempted), the CPU time and the time spent runnable
// waiting for a CPU of every thread of the three processes of the road (this process holding
// the gateway, corvd-shim, the fixture server), per call. Each switch is a hand-off between
// threads or processes; the run-queue wait is what a busy machine adds to each.
struct ProcFigures {
  double voluntary = 0, involuntary = 0, cpuMicros = 0, runQueueMicros = 0;
};

// The scheduler's own account of every thread (schedstat: nanoseconds on a CPU, nanoseconds
// runnable but waiting for one), exact where the tick-counted utime and stime are not.
struct RoadProcess {
  std::string name;
  pid_t pid = 0;
  pid_t onlyThread = 0;  // when set: this thread only
  pid_t notThread = 0;   // when set: every thread but this one
};

ProcFigures ReadProc(const RoadProcess& p) {
  ProcFigures f;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(p.pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    const pid_t tid = std::stoi(t.path().filename().string());
    if ((p.onlyThread != 0 && tid != p.onlyThread) || (p.notThread != 0 && tid == p.notThread)) continue;
    std::ifstream status(t.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) f.voluntary += std::stod(line.substr(24));
      if (line.starts_with("nonvoluntary_ctxt_switches:")) f.involuntary += std::stod(line.substr(27));
    }
    std::ifstream schedstat(t.path() / "schedstat");
    double onCpu = 0, waiting = 0;
    if (schedstat >> onCpu >> waiting) {
      f.cpuMicros += onCpu / 1e3;
      f.runQueueMicros += waiting / 1e3;
    }
  }
  return f;
}

// The calling thread (the MCP client making the calls), the rest of this process (the gateway,
// and the client transport's helper threads) and the children by name.
std::vector<RoadProcess> RoadProcesses() {
  const pid_t self = static_cast<pid_t>(::gettid());
  std::vector<RoadProcess> out{{.name = "client", .pid = ::getpid(), .onlyThread = self},
                               {.name = "gateway", .pid = ::getpid(), .notThread = self}};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream status(e.path() / "status");
    std::string line, comm;
    pid_t ppid = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) comm = line.substr(6);
      if (line.starts_with("PPid:")) ppid = std::stoi(line.substr(5));
    }
    if (ppid != ::getpid()) continue;
    if (comm.starts_with("corvd-shim")) out.push_back({.name = "shim", .pid = std::stoi(name)});
    if (comm.starts_with("mcp_bench")) out.push_back({.name = "upstream", .pid = std::stoi(name)});
  }
  return out;
}

void BM_ShimCallSwitches(benchmark::State& state) {
  bench::BenchRoad road(FixtureConfig());
  if (!road.error.empty()) {
    state.SkipWithError(road.error.c_str());
    return;
  }
  auto viaShim = Connect(std::make_unique<mcp::StdioClientTransport>(
      mcp::StdioClientOptions{.command = ShimProgram(),
                              .args = {"--server", "fixture"},
                              .env = {{"CORVD_SOCKET_PATH", road.socket}, {"HOME", road.dir.string()}}}));
  if (!viaShim) {
    state.SkipWithError("could not open the shim session");
    return;
  }
  auto req = mcp::CallToolRequest::Make("echo", {{"message", "hello, gateway"}});
  for (int i = 0; i < 200; ++i) (void)viaShim->CallTool(base::Context::Background(), req);
  // The gateway's audit engine flushes on its own beat: let the warm-up's rows go first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto procs = RoadProcesses();
  std::vector<ProcFigures> before;
  for (const auto& p : procs) before.push_back(ReadProc(p));
  int64_t n = 0;
  for (auto _ : state) {
    if (!viaShim->CallTool(base::Context::Background(), req)) return state.SkipWithError("shim call");
    ++n;
  }
  // What the calls left behind (audit rows, usage figures) is part of their cost.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double total = 0;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    const ProcFigures after = ReadProc(procs[i]);
    const std::string& name = procs[i].name;
    const double vol = (after.voluntary - before[i].voluntary) / static_cast<double>(n);
    const double invol = (after.involuntary - before[i].involuntary) / static_cast<double>(n);
    state.counters[name + "_switches"] = vol + invol;
    state.counters[name + "_involuntary"] = invol;
    state.counters[name + "_cpu_us"] = (after.cpuMicros - before[i].cpuMicros) / static_cast<double>(n);
    state.counters[name + "_runq_us"] = (after.runQueueMicros - before[i].runQueueMicros) / static_cast<double>(n);
    total += vol + invol;
  }
  state.counters["switches_per_call"] = total;
  (void)viaShim->Close();
}

BENCHMARK(BM_ShimCallSwitches)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor of the shim path: corvd-shim relaying to an /agent route that answers at once,
// with no gateway and no upstream behind it (the cost of the shim process, one connection per
// line and the HTTP server), beside the direct stdio call of the fixture server.
void BM_ShimTransportFloor(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvd-floor-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  http::Router router;
  router.Post("/agent/{serverID}", [](http::ResponseWriter& w, http::Request& r) {
    const std::string& body = r.Body();
    w.Header().Set("Content-Type", "application/json");
    std::string id;
    if (auto at = body.find("\"id\":"); at != std::string::npos) {
      id = body.substr(at + 5);
      id = id.substr(0, id.find_first_of(",}"));
    }
    if (body.find("\"initialize\"") != std::string::npos) {
      (void)w.Write(
          R"({"jsonrpc":"2.0","id":)" + id +
          R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"floor","version":"1"}}})"
          "\n");
    } else if (body.find("tools/call") != std::string::npos) {
      (void)w.Write(R"({"jsonrpc":"2.0","id":)" + id +
                    R"(,"result":{"content":[{"type":"text","text":"hello, gateway"}]}})"
                    "\n");
    } else {
      w.WriteHeader(204);
    }
  });
  router.Post("/agent/{serverID}/ping", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  router.Get("/api/shim/config/{serverID}",
             [](http::ResponseWriter& w, http::Request&) { (void)w.Write(R"({"routing_mode":"standard"})"); });
  http::Server server(router.AsHandler());
  std::string socket = (dir / "floor.sock").string();
  if (!server.ListenUnix(socket)) {
    state.SkipWithError("unix socket");
    return;
  }
  auto cfg = FixtureConfig();
  auto direct = Connect(
      std::make_unique<mcp::StdioClientTransport>(mcp::StdioClientOptions{.command = cfg.Command, .args = cfg.Args}));
  auto viaShim = Connect(std::make_unique<mcp::StdioClientTransport>(
      mcp::StdioClientOptions{.command = ShimProgram(),
                              .args = {"--server", "floor"},
                              .env = {{"CORVD_SOCKET_PATH", socket}, {"HOME", dir.string()}}}));
  if (!direct || !viaShim) {
    state.SkipWithError("could not open the sessions");
    return;
  }
  auto req = mcp::CallToolRequest::Make("echo", {{"message", "hello, gateway"}});
  std::vector<double> d, s;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!direct->CallTool(base::Context::Background(), req)) return state.SkipWithError("direct call");
    auto t1 = Clock::now();
    if (!viaShim->CallTool(base::Context::Background(), req)) return state.SkipWithError("shim call");
    auto t2 = Clock::now();
    d.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    s.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["direct_p50_us"] = Percentile(d, 50);
  state.counters["shim_floor_p50_us"] = Percentile(s, 50);
  state.counters["shim_floor_p99_us"] = Percentile(s, 99);
  (void)direct->Close();
  (void)viaShim->Close();
  (void)server.Shutdown(std::chrono::seconds(5));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ShimTransportFloor)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
