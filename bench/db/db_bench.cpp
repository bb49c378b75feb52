// Single inserts and point reads through the typed query layer, on a migrated store in a
// temporary folder. Rows per second are reported as items_per_second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_store.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "migrate/migrate.hpp"

namespace {

using namespace corvd;

using bench::Store;

// Measures single-row writes and reads of servers and settings through the typed query classes.
// Each benchmark makes its own migrated store before the loop, writes through the write connection
// and reads through the read pool, so creating the store is not timed. Writes are left outside any
// explicit transaction. A failed statement passes its own message to the library as the reason for
// the skip.
void BM_InsertServer(benchmark::State& state) {
  Store store;
  auto ctx = base::Context::Background();
  db::ServerQueries q(store.db->Write());
  int64_t n = 0;
  for (auto _ : state) {
    std::string id = "srv-" + std::to_string(n++);
    auto st = q.InsertServer(ctx, {.id = id,
                                   .name = id,
                                   .client = "claude",
                                   .config_path = "/c.json",
                                   .transport = "stdio",
                                   .command = db::NullString::Of("npx"),
                                   .conn_status = "unknown",
                                   .route_status = "direct"});
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertServer);

void BM_SetSetting(benchmark::State& state) {
  Store store;
  auto ctx = base::Context::Background();
  db::SettingsQueries q(store.db->Write());
  int64_t n = 0;
  for (auto _ : state) {
    // The keys wrap after 1000, so the first thousand calls add rows and later ones set keys that
    // already exist: call 1000 uses "key-0" again.
    auto st = q.SetSetting(ctx, "key-" + std::to_string(n++ % 1000), "value");
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetSetting);

// Point reads of whole server rows by id over the read pool, from one or more threads.
void BM_GetServer(benchmark::State& state) {
  static std::unique_ptr<Store> store;
  constexpr int kRows = 1000;
  // The store is static because all threads of a run share it, and only thread 0 builds it. The
  // library holds every thread at the start of the loop until all have arrived, so none reads
  // before the thousand rows are in.
  if (state.thread_index() == 0) {
    store = std::make_unique<Store>();
    db::ServerQueries w(store->db->Write());
    for (int i = 0; i < kRows; ++i) {
      std::string id = "srv-" + std::to_string(i);
      (void)w.InsertServer(base::Context::Background(), {.id = id,
                                                         .name = id,
                                                         .client = "claude",
                                                         .config_path = "/c.json",
                                                         .transport = "stdio",
                                                         .conn_status = "unknown",
                                                         .route_status = "direct"});
    }
  }
  auto ctx = base::Context::Background();
  // Each thread starts at its own index, so with four threads the first reads are "srv-0" to
  // "srv-3". The remainder keeps every id within the rows inserted, so each read finds one.
  int64_t n = state.thread_index();
  for (auto _ : state) {
    db::ServerQueries q(store->db->Read());
    auto s = q.GetServer(ctx, "srv-" + std::to_string(n++ % kRows));
    if (!s) state.SkipWithError(s.error().Message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  // The threads also wait for each other at the end of the loop, so no read is still running when
  // thread 0 removes the store. The next run then builds a new one.
  if (state.thread_index() == 0) store.reset();
}
BENCHMARK(BM_GetServer)->Threads(1)->Threads(4);

void BM_GetSetting(benchmark::State& state) {
  Store store;
  auto ctx = base::Context::Background();
  // The key is written before the loop, so every timed read finds a value. A failure in this
  // preparation ends the program.
  if (!db::SettingsQueries(store.db->Write()).SetSetting(ctx, "approval_timeout_seconds", "300")) std::abort();
  db::SettingsQueries q(store.db->Read());
  for (auto _ : state) {
    auto v = q.GetSetting(ctx, "approval_timeout_seconds");
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSetting);

}  // namespace
