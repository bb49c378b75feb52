// What the gateway adds to a tools/call: the same upstream (the C++ fixture server) called
// directly over stdio, through /mcp (streamable HTTP), and through the shim (corvd-shim over
// stdio, relaying to /agent on the gateway's Unix socket), in one run with the whole road on:
// policy, interception, scanner and the audit engine writing every call to a real store.
// Calls go round-robin over the three paths, in every order, so that all see the same machine;
// the counters are the median and 99th percentile of each path and what /mcp and the shim add
// to direct.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <vector>

#include "audit/engine.hpp"
#include "db/db.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/gateway.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "intercept/engine.hpp"
#include "mcp/client.hpp"
#include "mcp/stdio_client.hpp"
#include "mcp/streamable_client.hpp"
#include "migrate/migrate.hpp"
#include "policy/engine.hpp"
#include "policy/resolver.hpp"

using namespace corvd;
using Clock = std::chrono::steady_clock;

namespace {

const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct Road {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> database;
  policy::PolicyEngine policy;
  policy::RulesetResolver resolver;
  std::unique_ptr<audit::AuditEngine> auditEngine;
  base::CancelFunc stopAudit;
  std::unique_ptr<intercept::InterceptionEngine> interceptor;
  std::unique_ptr<gateway::Gateway> gw;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::string base, socket, error;

  Road() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvd-overhead-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto d = db::Open(base::Context::Background(), (dir / "corvd.db").string());
    if (!d || !migrate::RunMigrations((*d)->Write())) {
      error = "store";
      return;
    }
    database = std::move(*d);
    auto a = audit::NewAuditEngine(&database->Write(), (dir / "audit-spill.jsonl").string(), 10000,
                                   [](audit::Level, std::string_view, const audit::Attrs&) {});
    if (!a) {
      error = "audit engine";
      return;
    }
    auditEngine = std::move(*a);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stopAudit = cancel;
    auditEngine->Start(ctx);
    interceptor = std::make_unique<intercept::InterceptionEngine>(&database->Write(), std::chrono::seconds(300));
    gw = std::make_unique<gateway::Gateway>(
        &policy, &resolver, auditEngine.get(), nullptr, nullptr, [](std::string_view) {}, "bench");
    gw->SetLogDir((dir / "logs").string());
    gw->SetInterceptEngine(interceptor.get());
    gw->SetDB(&database->Write());
    gw->SetDatabase(database.get());
    gw->MountRoutes(router);
    server = std::make_unique<http::Server>(router.AsHandler());
    if (auto l = server->ListenTCP("127.0.0.1", 0)) base = "http://127.0.0.1:" + std::to_string(l->port);
    socket = (dir / "gateway.sock").string();
    if (!server->ListenUnix(socket)) error = "unix socket";
    auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    if (!gw->setupServer(sctx, Config())) error = "upstream set-up";
  }
  ~Road() {
    (void)server->Shutdown(std::chrono::seconds(5));
    gw.reset();
    stopAudit();
    if (auditEngine) (void)auditEngine->Close();
    if (database) (void)database->Close();
    std::filesystem::remove_all(dir);
  }

  static gateway::ServerConfig Config() {
    return {.ID = "fixture", .Name = "fixture", .Command = CORVD_BENCH_FIXTURE_SERVER, .Args = {"stdio"}};
  }
};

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

void BM_GatewayOverhead(benchmark::State& state) {
  Road road;
  if (!road.error.empty()) {
    state.SkipWithError(road.error.c_str());
    return;
  }
  auto cfg = Road::Config();
  auto direct = Connect(
      std::make_unique<mcp::StdioClientTransport>(mcp::StdioClientOptions{.command = cfg.Command, .args = cfg.Args}));
  auto streamable =
      mcp::StreamableHTTPClientTransport::Create({.url = road.base + "/mcp/fixture", .openGetStream = false});
  auto viaMcp = streamable ? Connect(std::move(*streamable)) : nullptr;
  auto viaShim = Connect(std::make_unique<mcp::StdioClientTransport>(
      mcp::StdioClientOptions{.command = CORVD_BENCH_SHIM,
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
    }
  }
  const char* names[3] = {"direct", "mcp", "shim"};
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

BENCHMARK(BM_GatewayOverhead)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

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
  auto cfg = Road::Config();
  auto direct = Connect(
      std::make_unique<mcp::StdioClientTransport>(mcp::StdioClientOptions{.command = cfg.Command, .args = cfg.Args}));
  auto viaShim = Connect(std::make_unique<mcp::StdioClientTransport>(
      mcp::StdioClientOptions{.command = CORVD_BENCH_SHIM,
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
