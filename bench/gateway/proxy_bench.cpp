// tools/call latency through the gateway's proxy endpoints (/mcp streamable HTTP and /sse) beside
// calling the same upstream directly over stdio, in one run. Two upstreams: the C++ fixture
// server (the gateway's own cost stands out) and the reference server from npm (a real peer).
// Each benchmark reports the median and the 99th percentile in microseconds as counters.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <vector>

#include "gateway/agent_handler.hpp"
#include "gateway/gateway.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/client.hpp"
#include "mcp/sse_client.hpp"
#include "mcp/stdio_client.hpp"
#include "mcp/streamable_client.hpp"
#include "policy/engine.hpp"

using namespace corvd;
using Clock = std::chrono::steady_clock;

namespace {

// Initialised before main runs, so that writing to a pipe or socket whose reader has gone gives an
// error instead of ending the process.
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The values double as benchmark arguments: Paths passes them as integers and BM_ToolsCall casts
// them back.
enum Upstream { kFixture = 0, kEverything = 1 };
enum Path { kDirect = 0, kMcp = 1, kSse = 2 };

std::string EverythingMain() {
  std::string path(CORVD_BENCH_NODE_MODULES);
  path += "/@modelcontextprotocol/server-everything/dist/index.js";
  return path;
}

// The ID is also the path segment in the URLs that Open builds, for example "/mcp/fixture".
gateway::ServerConfig Config(Upstream u) {
  if (u == kFixture)
    return {.ID = "fixture", .Name = "fixture", .Command = CORVD_BENCH_FIXTURE_SERVER, .Args = {"stdio"}};
  return {.ID = "everything", .Name = "everything", .Command = "node", .Args = {EverythingMain(), "stdio"}};
}

// One gateway with both upstreams set up, served on 127.0.0.1, for the whole run.
struct Bench {
  policy::PolicyEngine policy;
  // Members are initialised in declaration order, so `policy` must stay above `gw`, whose
  // initialiser uses it. No audit engine, interceptor or database is passed in, so the figures
  // leave out their cost.
  gateway::Gateway gw{{.policy = policy, .logger = [](std::string_view) {}, .version = "bench"}};
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::string base;
  // Kept per upstream, so when one cannot be set up only its own cases are skipped.
  std::map<Upstream, bool> ready;

  Bench() {
    gw.Endpoints().MountRoutes(router);
    gw.Agents().MountRoutes(router);
    server = std::make_unique<http::Server>(router.AsHandler());
    if (auto l = server->ListenTCP("127.0.0.1", 0)) base = "http://127.0.0.1:" + std::to_string(l->port);
    for (Upstream u : {kFixture, kEverything}) {
      // Each upstream gets its own 30 seconds, so a slow first one does not use up the second
      // one's time.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
      ready[u] = static_cast<bool>(gw.Upstreams().setupServer(ctx, Config(u)));
    }
  }
};

// Built on the first call, which BM_ToolsCall makes before its timed loop, and then shared by all
// cases.
Bench& Shared() {
  static Bench b;
  return b;
}

// Opens a new initialised session, or returns null on failure. The direct path starts its own
// upstream process from the same command, while the other two reach the one the gateway set up.
std::unique_ptr<mcp::Client> Open(Upstream u, Path p) {
  Bench& b = Shared();
  auto cfg = Config(u);
  std::unique_ptr<mcp::ClientTransport> t;
  if (p == kDirect) {
    t = std::make_unique<mcp::StdioClientTransport>(mcp::StdioClientOptions{.command = cfg.Command, .args = cfg.Args});
  } else if (p == kMcp) {
    auto s = mcp::StreamableHTTPClientTransport::Create({.url = b.base + "/mcp/" + cfg.ID, .openGetStream = false});
    if (!s) return nullptr;
    t = std::move(*s);
  } else {
    auto s = mcp::SSEClientTransport::Create({.url = b.base + "/sse/" + cfg.ID + "/sse"});
    if (!s) return nullptr;
    t = std::move(*s);
  }
  auto c = std::make_unique<mcp::Client>(std::move(t));
  // The deadline is used for the handshake only; the measured calls run on a background context
  // without one.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  if (!c->Initialize(ctx, {"bench", "1"})) return nullptr;
  return c;
}

void BM_ToolsCall(benchmark::State& state) {
  auto u = static_cast<Upstream>(state.range(0));
  auto p = static_cast<Path>(state.range(1));
  if (!Shared().ready[u]) {
    state.SkipWithError("upstream could not be set up (node and tests/node_modules are needed for everything)");
    return;
  }
  auto client = Open(u, p);
  if (!client) {
    state.SkipWithError("could not open a session");
    return;
  }
  auto req = mcp::CallToolRequest::Make("echo", {{"message", "hello, gateway"}});
  std::vector<double> us;
  // Ten times the 2000 registered iterations, so the vector does not reallocate between timed
  // calls.
  us.reserve(20000);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = client->CallTool(base::Context::Background(), req);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    // Each call is timed separately because percentiles need the single samples, not the average
    // over the loop.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With no samples, size() - 1 would wrap around and the indexing below would read out of bounds.
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  // With 2000 sorted samples the median is index 1000 and this is index 1980; the min keeps the
  // index within the vector.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  (void)client->Close();
}

// Registers the full cross product, six cases with the upstream changing slowest; {1, 2}, for
// example, is server-everything over /sse.
void Paths(benchmark::internal::Benchmark* b) {
  b->ArgNames({"upstream", "path"});
  for (int u : {kFixture, kEverything})
    for (int p : {kDirect, kMcp, kSse}) b->Args({u, p});
}

// upstream 0 = C++ fixture, 1 = server-everything; path 0 = direct stdio, 1 = /mcp, 2 = /sse.
BENCHMARK(BM_ToolsCall)->Apply(Paths)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
