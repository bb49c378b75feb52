// Time to the first streamed byte of an answer: through the LLM proxy against the fake API
// directly. The difference is what the proxy adds before the agent sees anything.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "db/db.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "llmproxy/proxy.hpp"
#include "migrate/migrate.hpp"

namespace corvd {
namespace {

// Brings up the fake API first, then the environment variable that names its origin, then the
// database, and last the proxy that uses them. Both benchmarks share one instance, so they measure
// against the same upstream.
struct Fixture {
  Fixture() {
    upstream = std::make_unique<http::Server>([](http::ResponseWriter& w, http::Request& r) {
      (void)r.LoadBody();
      // The reply is two small events with a flush between them, so the first can leave before the
      // handler has finished.
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write("event: message_start\ndata: {}\n\n");
      (void)w.Flush();
      (void)w.Write("event: message_stop\ndata: {}\n\n");
    });
    // The port is known only after listening, and the origin variable below is built from it
    // before the proxy is created.
    upstreamPort = upstream->ListenTCP("127.0.0.1", 0)->port;
    ::setenv("CORVD_LLM_ANTHROPIC_ORIGIN", ("http://127.0.0.1:" + std::to_string(upstreamPort)).c_str(), 1);
    // The process id keeps two runs at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("corvd-proxy-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    store = std::move(*db::Open(base::Context::Background(), (dir / "corvd.db").string()));
    (void)migrate::RunMigrations(store->Write());
    // Answers each lookup with the same fixed key, so no vault access is part of the measured
    // time.
    auto reader = std::make_shared<llmproxy::VaultReaderFunc>(
        [](const base::Context&, const std::string&) -> base::Result<std::string> { return std::string("key"); });
    // The proxy gets a pointer to the store's write handle, so the store must outlive it.
    proxy = std::move(*llmproxy::LLMProxy::New(&store->Write(), reader));
    proxyPort = *proxy->Start();
  }
  ~Fixture() {
    // The proxy goes before the store it points into, and the store before the directory that
    // holds its file.
    proxy.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<http::Server> upstream;
  uint16_t upstreamPort = 0, proxyPort = 0;
  std::filesystem::path dir;
  std::unique_ptr<db::DB> store;
  std::unique_ptr<llmproxy::LLMProxy> proxy;
};

// Built on the first call, so whichever benchmark runs first pays the setup, before its timed loop
// starts.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// Times one POST up to the first piece of the body. The header callback returns true to go on; the
// body callback records that data came and returns false to stop there.
void FirstByte(benchmark::State& state, uint16_t port) {
  http::Client client;
  http::ClientRequest req{"POST", "http://127.0.0.1:" + std::to_string(port) + "/v1/messages", {}, "{\"model\":\"m\"}"};
  for (auto _ : state) {
    bool got = false;
    auto st = client.Stream(
        base::Context::Background(), req, [](const http::Response&) { return true; },
        [&](std::string_view) {
          got = true;
          return false;
        });
    // A stream can succeed without a body, so got is checked as well as the status.
    if (!st || !got) state.SkipWithError("no first byte");
  }
}

void BM_FirstByteDirect(benchmark::State& state) {
  FirstByte(state, Shared().upstreamPort);
}
void BM_FirstByteThroughProxy(benchmark::State& state) {
  FirstByte(state, Shared().proxyPort);
  // Placed after the timed loop, so this wait is not part of the figure.
  Shared().proxy->WaitRecords(std::chrono::seconds(5));
}
// Wall time is needed because the calling thread mostly waits for server threads, which its own
// CPU time would not show.
BENCHMARK(BM_FirstByteDirect)->UseRealTime();
BENCHMARK(BM_FirstByteThroughProxy)->UseRealTime();

}  // namespace
}  // namespace corvd
