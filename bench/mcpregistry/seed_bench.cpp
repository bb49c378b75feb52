// Seeding an empty catalogue from the embedded snapshot on a first start, in one transaction;
// beside it the decode alone (gunzip and parse) and the same rows written one statement each
// without a transaction, the way the seed wrote them before.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_store.hpp"
#include "mcpregistry/cache.hpp"
#include "mcpregistry/snapshot.hpp"

using namespace corvd;

namespace {

std::vector<mcpregistry::SnapshotEntry> Decode() {
  auto raw = mcpregistry::Gunzip(mcpregistry::EmbeddedSnapshot());
  if (!raw) std::abort();
  auto entries = mcpregistry::DecodeSnapshotEntries(*raw);
  if (!entries) std::abort();
  return std::move(*entries);
}

void BM_DecodeOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Decode().size());
  state.counters["entries"] = static_cast<double>(Decode().size());
}

void BM_SeedOneTransaction(benchmark::State& state) {
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<bench::Store>();
    mcpregistry::Cache cache(*store->db);
    state.ResumeTiming();
    if (!mcpregistry::SeedFromSnapshot(ctx, cache)) state.SkipWithError("seed failed");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

void BM_BaselineStatementEach(benchmark::State& state) {
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<bench::Store>();
    state.ResumeTiming();
    auto entries = Decode();
    if (!mcpregistry::UpsertEntries(ctx, store->db->Write(), entries)) state.SkipWithError("upsert failed");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SeedOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BaselineStatementEach)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
