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
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "cmd/corvd/guard_caches.hpp"
#include "cmd/corvd/guard_cmd.hpp"
#include "db/db.hpp"
#include "guard/client_address.hpp"
#include "guard/engine.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "migrate/migrate.hpp"

using namespace corvd;
using Clock = std::chrono::steady_clock;

namespace {

const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct Setup {
  std::filesystem::path dir;
  std::unique_ptr<base::Process> upstream;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<guard::GuardEngine> engine;
  std::unique_ptr<guard::ClientAddress> clientAddress;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::string direct, guarded, error;

  Setup() {
    base::ProcessOptions po;
    po.argv = {CORVD_BENCH_FIXTURE_SERVER, "stateless"};
    po.stderrMode = base::Stdio::Pipe;
    po.stdoutMode = base::Stdio::Null;
    auto p = base::Process::Start(po);
    if (!p) {
      error = "upstream";
      return;
    }
    upstream = std::move(*p);
    std::string err;
    char buf[256];
    while (err.find('\n') == std::string::npos) {
      ssize_t n = ::read(upstream->StderrFd(), buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<size_t>(n));
    }
    auto at = err.find("PORT=");
    if (at == std::string::npos) {
      error = "upstream port";
      return;
    }
    direct = "http://127.0.0.1:" + std::to_string(std::atoi(err.c_str() + at + 5)) + "/";

    std::string tmpl = (std::filesystem::temp_directory_path() / "corvd-guard-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto d = db::Open(base::Context::Background(), (dir / "corvd.db").string());
    if (!d || !migrate::RunMigrations((*d)->Write())) {
      error = "store";
      return;
    }
    database = std::move(*d);
    guard::GuardConfig cfg;
    cfg.UpstreamURL = direct;
    cfg.ReqPerMin = 100000000;
    cfg.Burst = 1000000;
    cfg.DataDir = dir.string();
    auto e = guard::GuardEngine::New(
        database->Write(), [](audit::Level, std::string_view, const audit::Attrs&) {}, cfg);
    if (!e) {
      error = e.error().Message();
      return;
    }
    engine = std::move(*e);
    cmd::InstallGuardCaches(*engine, *database);
    clientAddress = std::make_unique<guard::ClientAddress>(*guard::ClientAddress::New({}, ""));
    router = cmd::BuildGuardRouter(*engine, *clientAddress);
    server = std::make_unique<http::Server>(router->AsHandler());
    auto l = server->ListenTCP("127.0.0.1", 0);
    if (!l) {
      error = "listen";
      return;
    }
    guarded = "http://127.0.0.1:" + std::to_string(l->port) + "/";
  }
  ~Setup() {
    if (server) (void)server->Shutdown(std::chrono::seconds(5));
    if (engine) engine->Shutdown();
    if (upstream) {
      (void)upstream->Kill();
      (void)upstream->Wait();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string Call(int64_t n) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
         R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"m)" + std::to_string(n) + R"("}}})";
}
std::string Ping(int64_t n) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(n) + R"(,"method":"ping"})";
}

bool Post(const http::Client& c, const std::string& url, std::string body, const std::string& xff = {}) {
  http::ClientRequest r{.method = "POST", .url = url, .body = std::move(body)};
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/json, text/event-stream");
  if (!xff.empty()) r.headers.Set("X-Forwarded-For", xff);
  auto res = c.Do(base::Context::Background(), r);
  return res && res->status == 200;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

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
    for (int i = 0; i < 200; ++i) failures += !Post(client, s.guarded, Call(--n)) + !Post(client, s.direct, Call(--n));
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

// Calls per second with 64 clients for the given time, each on its own connection and address.
double Throughput(const std::string& url, std::chrono::milliseconds span, int64_t& failures) {
  constexpr int kClients = 64;
  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      http::Client client;
      std::string xff = "198.18." + std::to_string(c / 200) + "." + std::to_string(c % 200 + 1);
      int64_t n = static_cast<int64_t>(c) << 32;
      while (!stop.load(std::memory_order_relaxed)) {
        if (Post(client, url, Call(++n), xff))
          done.fetch_add(1, std::memory_order_relaxed);
        else
          failed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(span / 5);  // warm-up
  int64_t start = done.load();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  int64_t end = done.load();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  failures += failed.load();
  return static_cast<double>(end - start) / secs;
}

void BM_GuardThroughput64Clients(benchmark::State& state) {
  Setup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  int64_t failures = 0;
  double direct = 0, guarded = 0;
  for (auto _ : state) {
    direct = Throughput(s.direct, std::chrono::seconds(3), failures);
    guarded = Throughput(s.guarded, std::chrono::seconds(3), failures);
  }
  state.counters["direct_calls_per_s"] = direct;
  state.counters["guard_calls_per_s"] = guarded;
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_GuardThroughput64Clients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
