// What a ZAZA session costs over an anonymous caller on the same guard and upstream, in one run:
// its tools/call checks the capability token, signs a receipt, stores it and adds it to the
// reply. Latency: the two kinds interleaved, fresh arguments every time (no cache hits);
// counters are medians and 99th percentiles in µs and the difference (target: at most 500 µs
// added at the median). Throughput: tools/call per second with 1, 8 and 64 sessions, each
// session on its own connection and address, anonymous callers alike as the baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "guard_setup.hpp"

using namespace corvd;
using namespace corvd::bench;

namespace {

void BM_ZAZACallCost(benchmark::State& state) {
  Setup s(true);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  http::Client client;
  std::string token = CapabilityToken(client, s.guarded);
  if (token.empty()) {
    state.SkipWithError("no capability token");
    return;
  }
  constexpr int kRounds = 4000;
  std::vector<double> lat[2];  // anonymous, ZAZA session
  int64_t n = 0, failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      failures += !Post(client, s.guarded, Call(--n));
      failures += !Post(client, s.guarded, Call(--n), {}, token);
    }
    for (int i = 0; i < kRounds; ++i) {
      for (int k = 0; k < 2; ++k) {
        int kind = (k + i) % 2;
        auto t0 = Clock::now();
        failures += !Post(client, s.guarded, Call(++n), {}, kind ? token : std::string());
        lat[kind].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  state.counters["anon_p50_us"] = Quantile(lat[0], 0.5);
  state.counters["zaza_p50_us"] = Quantile(lat[1], 0.5);
  state.counters["zaza_added_p50_us"] = Quantile(lat[1], 0.5) - Quantile(lat[0], 0.5);
  state.counters["anon_p99_us"] = Quantile(lat[0], 0.99);
  state.counters["zaza_p99_us"] = Quantile(lat[1], 0.99);
  state.counters["zaza_added_p99_us"] = Quantile(lat[1], 0.99) - Quantile(lat[0], 0.99);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_ZAZACallCost)->Iterations(1)->Unit(benchmark::kMillisecond);

// The parts of that cost on their own: checking a token, and issuing (signing and storing) a
// receipt.
void BM_ValidateCapabilityToken(benchmark::State& state) {
  Setup s(true);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto token = s.engine->IssueCapabilityTokenWithModes({{"echo", "enabled"}});
  for (auto _ : state) benchmark::DoNotOptimize(s.engine->ValidateCapabilityToken(*token));
}
BENCHMARK(BM_ValidateCapabilityToken)->Unit(benchmark::kMicrosecond);

void BM_IssueReceipt(benchmark::State& state) {
  Setup s(true);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  guard::IssueRequest r{.sessionID = "bench", .tool = "echo", .decision = "allowed"};
  r.arguments["message"] = "m";
  for (auto _ : state) benchmark::DoNotOptimize(s.engine->Receipts()->Issue(base::Context::Background(), r));
}
BENCHMARK(BM_IssueReceipt)->Unit(benchmark::kMicrosecond);

void BM_ZAZAThroughput(benchmark::State& state) {
  Setup s(true);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto sessions = static_cast<std::size_t>(state.range(0));
  http::Client client;
  std::vector<std::string> tokens, anonymous(sessions);
  for (std::size_t i = 0; i < sessions; ++i) tokens.push_back(CapabilityToken(client, s.guarded, CallerAddress(i)));
  int64_t failures = 0;
  double anon = 0, zaza = 0;
  for (auto _ : state) {
    anon = Throughput(s.guarded, anonymous, std::chrono::seconds(2), failures);
    zaza = Throughput(s.guarded, tokens, std::chrono::seconds(2), failures);
  }
  state.counters["anon_calls_per_s"] = anon;
  state.counters["zaza_calls_per_s"] = zaza;
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_ZAZAThroughput)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
