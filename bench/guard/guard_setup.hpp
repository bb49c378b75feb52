#pragma once
// The guard benchmarks' setting: the C++ fixture server as upstream (stateless, or keeping
// sessions) and the guard's whole road in this process over a real store (IP filter, rate
// limiter, tool modes, result cache, audit), optionally with a signing key.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "cmd/corvd/guard_caches.hpp"
#include "cmd/corvd/guard_cmd.hpp"
#include "db/db.hpp"
#include "guard/client_address.hpp"
#include "guard/engine.hpp"
#include "guard/serving.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "migrate/migrate.hpp"

namespace corvd::bench {

using Clock = std::chrono::steady_clock;

inline const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct Setup {
  static constexpr std::size_t kMaxConnsPerIP = 64;
  std::filesystem::path dir;
  std::unique_ptr<base::Process> upstream;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<guard::GuardEngine> engine;
  std::unique_ptr<guard::ClientAddress> clientAddress;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::string direct, guarded, error;

  // withKey: the guard gets a signing key (capability tokens, receipts). opts: the guard's
  // server options (those `corvd guard` serves with when not given, with its cap of 64).
  // stateful: the upstream keeps sessions (its URL ends in "/mcp").
  explicit Setup(bool withKey = false,
                 http::ServerOptions opts = guard::GuardServerOptions({.maxConnsPerIP = kMaxConnsPerIP}),
                 bool stateful = false) {
    base::ProcessOptions po;
    po.argv = {CORVD_BENCH_FIXTURE_SERVER, stateful ? "streamable" : "stateless"};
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
    direct = "http://127.0.0.1:" + std::to_string(std::atoi(err.c_str() + at + 5)) + (stateful ? "/mcp" : "/");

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
    if (withKey) {
      auto keys = guard::ZAZAKeyStore::New((dir / "guard-signing.pem").string());
      if (!keys) {
        error = keys.error().Message();
        return;
      }
      engine->SetKeyStore(std::move(*keys));
    }
    cmd::InstallGuardCaches(*engine, *database);
    clientAddress = std::make_unique<guard::ClientAddress>(*guard::ClientAddress::New({}, ""));
    router = cmd::BuildGuardRouter(*engine, *clientAddress, nullptr, {}, guard::ForwardedClientCap(kMaxConnsPerIP));
    server = std::make_unique<http::Server>(router->AsHandler(), std::move(opts));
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

inline std::string Call(int64_t n) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
         R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"m)" + std::to_string(n) + R"("}}})";
}
inline std::string Ping(int64_t n) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(n) + R"(,"method":"ping"})";
}

// session: when given, sent when it holds one, and set to one a reply hands over (as an MCP
// client keeps the session its initialize gives it).
inline bool Post(const http::Client& c, const std::string& url, std::string body, const std::string& xff = {},
                 const std::string& bearer = {}, std::string* session = nullptr) {
  http::ClientRequest r{.method = "POST", .url = url, .body = std::move(body)};
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/json, text/event-stream");
  if (!xff.empty()) r.headers.Set("X-Forwarded-For", xff);
  if (!bearer.empty()) r.headers.Set("Authorization", "Bearer " + bearer);
  if (session && !session->empty()) r.headers.Set("Mcp-Session-Id", *session);
  auto res = c.Do(base::Context::Background(), r);
  if (res && session && res->headers.Has("Mcp-Session-Id")) *session = res->headers.Get("Mcp-Session-Id");
  return res && res->status == 200;
}

// The address the c-th of many callers calls from (X-Forwarded-For from loopback).
inline std::string CallerAddress(std::size_t c) {
  return "198.18." + std::to_string(c / 200) + "." + std::to_string(c % 200 + 1);
}

// A capability token from the guard's ZAZA initialize (from xff, when given); "" when none came.
inline std::string CapabilityToken(const http::Client& c, const std::string& url, const std::string& xff = {}) {
  http::ClientRequest r{
      .method = "POST",
      .url = url,
      .body = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"_zaza":{"version":"0.1"}}})"};
  r.headers.Set("Content-Type", "application/json");
  if (!xff.empty()) r.headers.Set("X-Forwarded-For", xff);
  auto res = c.Do(base::Context::Background(), r);
  if (!res) return "";
  auto v = base::json::Parse(res->body);
  const auto* o = v && v->is_object() ? &v->as_object() : nullptr;
  const auto* result = o ? o->if_contains("result") : nullptr;
  if (!result) return "";
  return std::string(result->at("_zaza").at("capability_token").as_string());
}

inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Calls per second of `callers` concurrent callers, each with its own connection, address and
// (for sessions) token; an empty token sends none. keepSession: each keeps a session a reply
// hands it.
inline double Throughput(const std::string& url, const std::vector<std::string>& tokens, std::chrono::milliseconds span,
                         int64_t& failures, bool keepSession = false) {
  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < tokens.size(); ++c) {
    threads.emplace_back([&, c] {
      http::Client client;
      const std::string xff = CallerAddress(c);
      int64_t n = static_cast<int64_t>(c) << 32;
      std::string session;
      while (!stop.load(std::memory_order_relaxed)) {
        if (Post(client, url, Call(++n), xff, tokens[c], keepSession ? &session : nullptr))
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

}  // namespace corvd::bench
