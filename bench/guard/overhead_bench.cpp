// What the remote guard adds: the same stateless upstream (the C++ fixture server over
// streamable HTTP with JSON replies) called straight and through the guard, in one run, with
// the guard's whole road on: IP filter, rate limiter, tool modes from a real store, the result
// cache over that store and the audit engine writing every call.
//   Latency: tools/call with fresh arguments (always a cache miss) and a forwarded ping,
//   round-robin over the four kinds; counters are medians and 99th percentiles in µs and what
//   the guard adds to each.
//   Throughput: 64 clients, each under its own address (X-Forwarded-For from loopback, so every
//   one has its own bucket), the limiter on but never refusing; tools/call per second, straight
//   and through the guard. Run under `taskset -c 0,1` for the two-core figure.
//   Throughput against an upstream that keeps sessions: 64 anonymous clients that keep a
//   session the guard hands them, and 64 ZAZA callers (a capability token each), through the
//   guard.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "guard_setup.hpp"

using namespace corvd;
using namespace corvd::bench;

namespace {

void BM_GuardOverhead(benchmark::State& state) {
  Setup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  http::Client client;
  constexpr int kRounds = 3000;
  std::vector<double> lat[4];  // direct call, guarded call, direct ping, guarded ping
  int64_t n = 0, failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      failures += !Post(client, s.guarded, Call(--n));
      failures += !Post(client, s.direct, Call(--n));
    }
    for (int i = 0; i < kRounds; ++i) {
      for (int k = 0; k < 4; ++k) {
        int kind = (k + i) % 4;
        const std::string& url = (kind % 2) ? s.guarded : s.direct;
        std::string body = kind < 2 ? Call(++n) : Ping(++n);
        auto t0 = Clock::now();
        failures += !Post(client, url, std::move(body));
        lat[kind].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  state.counters["call_direct_p50_us"] = Quantile(lat[0], 0.5);
  state.counters["call_guard_p50_us"] = Quantile(lat[1], 0.5);
  state.counters["call_added_p50_us"] = Quantile(lat[1], 0.5) - Quantile(lat[0], 0.5);
  state.counters["call_direct_p99_us"] = Quantile(lat[0], 0.99);
  state.counters["call_guard_p99_us"] = Quantile(lat[1], 0.99);
  state.counters["call_added_p99_us"] = Quantile(lat[1], 0.99) - Quantile(lat[0], 0.99);
  state.counters["ping_direct_p50_us"] = Quantile(lat[2], 0.5);
  state.counters["ping_guard_p50_us"] = Quantile(lat[3], 0.5);
  state.counters["ping_added_p50_us"] = Quantile(lat[3], 0.5) - Quantile(lat[2], 0.5);
  state.counters["ping_added_p99_us"] = Quantile(lat[3], 0.99) - Quantile(lat[2], 0.99);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_GuardOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GuardThroughput64Clients(benchmark::State& state) {
  Setup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  int64_t failures = 0;
  double direct = 0, guarded = 0;
  for (auto _ : state) {
    direct = Throughput(s.direct, std::vector<std::string>(64), std::chrono::seconds(3), failures);
    guarded = Throughput(s.guarded, std::vector<std::string>(64), std::chrono::seconds(3), failures);
  }
  state.counters["direct_calls_per_s"] = direct;
  state.counters["guard_calls_per_s"] = guarded;
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_GuardThroughput64Clients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GuardThroughput64ClientsStatefulUpstream(benchmark::State& state) {
  Setup s(true, guard::GuardServerOptions({.maxConnsPerIP = Setup::kMaxConnsPerIP}), true);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  http::Client client;
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < 64; ++i) tokens.push_back(CapabilityToken(client, s.guarded, CallerAddress(i)));
  int64_t failures = 0;
  double anonymous = 0, zaza = 0;
  for (auto _ : state) {
    anonymous = Throughput(s.guarded, std::vector<std::string>(64), std::chrono::seconds(3), failures, true);
    zaza = Throughput(s.guarded, tokens, std::chrono::seconds(3), failures, true);
  }
  state.counters["anon_calls_per_s"] = anonymous;
  state.counters["zaza_calls_per_s"] = zaza;
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_GuardThroughput64ClientsStatefulUpstream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
