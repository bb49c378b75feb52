// The first page of GET /api/registry/servers over 10,000 catalogue entries, for a one-word
// query that matches about a tenth of them and one that matches about all, in list mode and
// in paged "relevance" mode; the baseline is the same page without a query. Each reports
// its median with the repetitions and its p99 as a counter. The real_* cases run the same
// pages over the embedded snapshot as a first start seeds it: no query (every entry), a word
// most entries carry ("mcp") and a narrow one ("weather").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench_store.hpp"
#include "db/queries_registry.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "mcpregistry/store.hpp"
#include "server/server.hpp"

using namespace corvd;

namespace {

struct Catalogue {
  bench::Store store;
  std::unique_ptr<mcpregistry::RegistryStore> registry;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<server::Server> srv;

  explicit Catalogue(bool real = false) {
    if (real) {
      registry = mcpregistry::NewRegistryStore(*store.db, {.withScraper = false});
      Serve();
      return;
    }
    registry = mcpregistry::NewRegistryStore(*store.db, {.withScraper = false, .snapshot = std::string()});
    db::RegistryQueries q(store.db->Write());
    for (int i = 0; i < 10000; ++i) {
      db::UpsertV1EntryParams p;
      p.id = "io.bench/server-" + std::to_string(i);
      p.name = "Server " + std::to_string(i);
      // Every entry says "common"; every tenth also says "rare".
      p.description = std::string("a common tool for files") + (i % 10 == 0 ? " and rare data" : "");
      p.visitors_week = 1000 + (i * 7919) % 50000;
      p.visitors_4week = p.visitors_week * 3;
      p.packages_json = db::NullString::Of(R"([{"registryType":"npm","identifier":"x"}])");
      if (!q.UpsertV1Entry(base::Context::Background(), p)) std::abort();
    }
    Serve();
  }
  void Serve() {
    server::Deps deps;
    deps.database = store.db.get();
    deps.catalogue = registry.get();
    auto [r, s] = server::New(std::move(deps));
    router = std::move(r);
    srv = std::move(s);
  }
  int Get(const std::string& target) {
    auto req = http::NewRequest("GET", target, "");
    req->host = "localhost";
    req->peer.remoteAddr = "127.0.0.1:1";
    http::ResponseRecorder rec;
    router->ServeHTTP(rec, *req);
    return rec.status == 0 ? 200 : rec.status;
  }
};

Catalogue& Shared() {
  static Catalogue c;
  return c;
}

Catalogue& Real() {
  static Catalogue c(true);
  return c;
}

void FirstPageOf(benchmark::State& state, Catalogue& c, const std::string& target) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (c.Get(target) != 200) state.SkipWithError("status");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void FirstPage(benchmark::State& state, const std::string& target) {
  FirstPageOf(state, Shared(), target);
}

void RealFirstPage(benchmark::State& state, const std::string& target) {
  FirstPageOf(state, Real(), target);
}

BENCHMARK_CAPTURE(FirstPage, baseline_list_no_query, std::string("/api/registry/servers"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstPage, list_tenth, std::string("/api/registry/servers?q=rare"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstPage, list_all, std::string("/api/registry/servers?q=common"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstPage, baseline_paged_no_query, std::string("/api/registry/servers?sort=popular"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstPage, paged_relevance_tenth, std::string("/api/registry/servers?q=rare&sort=relevance"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstPage, paged_relevance_all, std::string("/api/registry/servers?q=common&sort=relevance"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RealFirstPage, real_list_every_entry, std::string("/api/registry/servers"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RealFirstPage, real_list_mcp, std::string("/api/registry/servers?q=mcp"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RealFirstPage, real_list_weather, std::string("/api/registry/servers?q=weather"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RealFirstPage, real_paged_every_entry, std::string("/api/registry/servers?sort=popular"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RealFirstPage, real_paged_relevance_mcp, std::string("/api/registry/servers?q=mcp&sort=relevance"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
