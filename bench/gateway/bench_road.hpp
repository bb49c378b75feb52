/*
 * Brings the stack up in the constructor and takes it down in the destructor, so a benchmark can
 * hold it as one local object. Construction runs from the store through the audit engine,
 * interceptor and gateway to the listeners and the upstream, each step using what earlier ones
 * made. Failures of the store, audit engine, Unix socket or upstream are reported through `error`,
 * which callers check before they connect.
 */
#pragma once
// One gateway with the whole road on (policy, interception, scanner, the audit engine writing
// every call to a real store), serving one upstream on 127.0.0.1 and on a Unix socket in a
// temporary folder, for the benchmarks that measure what the road adds.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "audit/engine.hpp"
#include "db/db.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/gateway.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "intercept/engine.hpp"
#include "migrate/migrate.hpp"
#include "policy/engine.hpp"
#include "policy/resolver.hpp"

namespace corvd::bench {

struct BenchRoad {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> database;
  policy::PolicyEngine policy;
  policy::RulesetResolver resolver;
  std::unique_ptr<audit::AuditEngine> auditEngine;
  base::CancelFunc stopAudit;
  std::unique_ptr<intercept::InterceptionEngine> interceptor;
  std::unique_ptr<gateway::Gateway> gw;
  http::Router router;
  std::unique_ptr<http::Server> server;
  // `base` has no trailing slash, so callers append a path such as "/mcp/fixture"; an empty
  // `error` means that no step reported a failure.
  std::string base, socket, error;

  explicit BenchRoad(const gateway::ServerConfig& upstream) {
    // mkdtemp writes the final name over the X's in place, so it needs a mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvd-road-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto d = db::Open(base::Context::Background(), (dir / "corvd.db").string());
    if (!d || !migrate::RunMigrations((*d)->Write())) {
      error = "store";
      return;
    }
    database = std::move(*d);
    auto a = audit::NewAuditEngine(&database->Write(), (dir / "audit-spill.jsonl").string(), 10000,
                                   [](audit::Level, std::string_view, const audit::Attrs&) {});
    if (!a) {
      error = "audit engine";
      return;
    }
    auditEngine = std::move(*a);
    // This context lives until the destructor calls stopAudit, so the audit engine runs for as
    // long as the gateway does.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stopAudit = cancel;
    auditEngine->Start(ctx);
    interceptor = std::make_unique<intercept::InterceptionEngine>(&database->Write(), std::chrono::seconds(300));
    gw = std::make_unique<gateway::Gateway>(gateway::Dependencies{
        .policy = policy,
        .resolver = resolver,
        .audit = auditEngine.get(),
        .intercept = interceptor.get(),
        .database = *database,
        .dbWrite = database->Write(),
        .logger = [](std::string_view) {},
        .version = "bench",
        .logDir = (dir / "logs").string(),
    });
    gw->Endpoints().MountRoutes(router);
    gw->Agents().MountRoutes(router);
    server = std::make_unique<http::Server>(router.AsHandler());
    // Port 0 lets the system pick a free port, which is then read back for the URL.
    if (auto l = server->ListenTCP("127.0.0.1", 0)) base = "http://127.0.0.1:" + std::to_string(l->port);
    socket = (dir / "gateway.sock").string();
    if (!server->ListenUnix(socket)) error = "unix socket";
    auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    if (!gw->Upstreams().setupServer(sctx, upstream)) error = "upstream set-up";
  }
  // This also runs after an early return in the constructor, hence the null tests. The order
  // matters: the server stops taking requests first, the gateway goes before the audit engine and
  // interceptor it points to, the audit engine closes while its database is still open, and the
  // folder is removed last.
  ~BenchRoad() {
    if (server) (void)server->Shutdown(std::chrono::seconds(5));
    gw.reset();
    if (auditEngine) stopAudit();
    if (auditEngine) (void)auditEngine->Close();
    if (database) (void)database->Close();
    std::filesystem::remove_all(dir);
  }
  BenchRoad(const BenchRoad&) = delete;
  BenchRoad& operator=(const BenchRoad&) = delete;
};

}  // namespace corvd::bench
