// Audit entries per second from the queue to the table: entries handed to LogAsync, written
// by the flush task in chained batches through the one write connection of a real store.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "audit/engine.hpp"
#include "db/db.hpp"
#include "migrate/migrate.hpp"

using namespace corvd;

namespace {

void QueueToTable(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvd-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  auto bg = base::Context::Background();
  auto database = db::Open(bg, tmpl + "/corvd.db");
  if (!database || !migrate::RunMigrations((*database)->Write())) {
    state.SkipWithError("store failed");
    return;
  }
  auto engine = audit::NewAuditEngine(&(*database)->Write(), tmpl + "/audit-spill.jsonl", 10000, {});
  if (!engine) {
    state.SkipWithError("engine failed");
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t written = 0;
  (*engine)->OnBatch([&](std::size_t n) {
    std::lock_guard lk(mu);
    written += n;
    cv.notify_all();
  });
  auto [ctx, cancel] = base::WithCancel(bg);
  (*engine)->Start(ctx);

  const std::size_t perRound = static_cast<std::size_t>(state.range(0));
  std::size_t handed = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < perRound; ++i) {
      audit::AuditEntry e;
      e.Type = "audit";
      e.ServerID = "github";
      e.ToolName = "create_issue";
      e.Arguments = R"({"title":"bench","body":"a body of a typical size for a tool call"})";
      e.Decision = "ALLOW";
      e.AccessMode = "full-access";
      (*engine)->LogAsync(std::move(e));
    }
    handed += perRound;
    // Every entry of the round is in the table.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return written >= handed; });
  }
  cancel();
  (void)(*engine)->Close();
  state.SetItemsProcessed(static_cast<int64_t>(handed));
  state.counters["dropped"] = static_cast<double>((*engine)->DroppedCount());
  engine->reset();
  (void)(*database)->Close();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(QueueToTable)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// What LogAsync costs the request path, with the journal (arg 1) and without it (arg 0: its
// name is taken by a folder, so the engine runs without one), in the same run. One iteration
// is one call, timed alone; after every 100 calls the flush task writes them (untimed), so the
// queue never fills and no call takes the spill road. "p50_us" is the median call.
void LogAsyncPerCall(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvd-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  auto bg = base::Context::Background();
  auto database = db::Open(bg, tmpl + "/corvd.db");
  if (!database || !migrate::RunMigrations((*database)->Write())) {
    state.SkipWithError("store failed");
    return;
  }
  const std::string spill = tmpl + "/audit-spill.jsonl";
  if (state.range(0) == 0) std::filesystem::create_directories(audit::JournalPath(spill));
  auto engine = audit::NewAuditEngine(&(*database)->Write(), spill, 10000, {});
  if (!engine) {
    state.SkipWithError("engine failed");
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t written = 0;
  (*engine)->OnBatch([&](std::size_t n) {
    std::lock_guard lk(mu);
    written += n;
    cv.notify_all();
  });
  auto [ctx, cancel] = base::WithCancel(bg);
  (*engine)->Start(ctx);

  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t handed = 0;
  for (auto _ : state) {
    audit::AuditEntry e;
    e.Type = "audit";
    e.ServerID = "github";
    e.ToolName = "create_issue";
    e.Arguments = R"({"title":"bench","body":"a body of a typical size for a tool call"})";
    e.Decision = "ALLOW";
    e.AccessMode = "full-access";
    auto start = std::chrono::steady_clock::now();
    (*engine)->LogAsync(std::move(e));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    samples.push_back(took);
    if (++handed % 100 == 0) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return written >= handed; });
    }
  }
  cancel();
  (void)(*engine)->Close();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) state.counters["p50_us"] = samples[samples.size() / 2] * 1e6;
  state.counters["dropped"] = static_cast<double>((*engine)->DroppedCount());
  engine->reset();
  (void)(*database)->Close();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(LogAsyncPerCall)
    ->ArgName("journal")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
