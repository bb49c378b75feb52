// Router lookup over a table shaped like the daemon's: ~200 routes, fixed paths beside
// parameters, nested parameters and tails.
#include <benchmark/benchmark.h>

#include "http/router.hpp"

using namespace corvd::http;

namespace {

// The table is built once, on the first call, and shared by every case. It is never deleted, so no
// teardown runs at exit.
Router& Table() {
  static Router* r = [] {
    auto* router = new Router();
    Handler h = [](ResponseWriter&, Request&) {};
    const char* families[] = {"servers",
                              "rulesets",
                              "clients",
                              "projects",
                              "secrets",
                              "vaults",
                              "approvals",
                              "monitor",
                              "settings",
                              "registry",
                              "account",
                              "admin",
                              "token-optimizer-policies",
                              "exec-sessions",
                              "project-pointers",
                              "folder-groups",
                              "scanner",
                              "diagnostics"};
    int n = 0;
    // 18 families with 11 routes each give 198, and the eight routes after the loop bring the
    // table to 206.
    for (const char* f : families) {
      std::string base = std::string("/api/") + f;
      router->Get(base, h);
      router->Post(base, h);
      router->Get(base + "/{id}", h);
      router->Put(base + "/{id}", h);
      router->Delete(base + "/{id}", h);
      router->Get(base + "/{id}/stats", h);
      router->Post(base + "/{id}/activate", h);
      router->Get(base + "/{id}/items/{itemID}", h);
      router->Put(base + "/{id}/items/{itemID}/mode", h);
      // These fixed names sit at the same depth as "/{id}", so a GET of "/api/settings/summary"
      // fits both patterns and the router has to choose between them.
      router->Get(base + "/summary", h);
      router->Get(base + "/count", h);
      n += 11;
    }
    router->Put("/api/rulesets/{id}/servers/{serverID}/tools/{toolName}/mode", h);
    router->Get("/api/registry/servers/*", h);
    router->Handle("", "/mcp/corvendal", h);
    router->Mount("/mcp/{serverID}", h);
    router->Get("/sse/{serverID}/sse", h);
    router->Post("/sse/{serverID}/message", h);
    router->Post("/agent/{serverID}", h);
    router->Get("/ui/*", h);
    return router;
  }();
  return *r;
}

void Lookup(benchmark::State& state, const char* method, const char* path) {
  // Fetched before the timed loop, so building the table on first use isn't counted as lookup
  // time.
  Router& r = Table();
  for (auto _ : state) {
    auto m = r.Lookup(method, path);
    // Keeps the optimizer from dropping a lookup whose result is otherwise unused.
    benchmark::DoNotOptimize(m);
  }
}

}  // namespace

BENCHMARK_CAPTURE(Lookup, fixed, "GET", "/api/settings/summary");
BENCHMARK_CAPTURE(Lookup, param, "PUT", "/api/servers/3f1c2a9e-0000-4000-8000-000000000001");
// Binds three parameters on one path: id "default", serverID "github" and toolName "create_issue".
BENCHMARK_CAPTURE(Lookup, nested_params, "PUT", "/api/rulesets/default/servers/github/tools/create_issue/mode");
BENCHMARK_CAPTURE(Lookup, tail, "GET", "/ui/_app/immutable/entry/start.abc123.js");
// The path fits "/api/projects/{id}", but that pattern is registered only for GET, PUT and DELETE.
BENCHMARK_CAPTURE(Lookup, method_not_allowed, "PATCH", "/api/projects/p1");
// "nothing" is none of the families, so no pattern under "/api/" fits, whatever the method.
BENCHMARK_CAPTURE(Lookup, not_found, "GET", "/api/nothing/here/at/all");
