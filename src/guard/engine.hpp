#pragma once
// GuardEngine: the MCP front of the remote guard, behind every path that no other route takes.
// Per request: IP filter, rate limiter, a body of at most 1 MiB that must be one JSON-RPC
// object, then tools/call through the tool-call pipeline, tools/list with disabled tools taken
// out, and everything else forwarded to the one upstream unchanged (streamed back).
//
// Construction writes the guard's server row and configuration row and reads the tool modes
// once; every field is fixed before serving starts, so requests share the engine without locks
// of its own (the parts bring theirs).
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audit/engine.hpp"
#include "audit/logger.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "db/pool.hpp"
#include "guard/caches.hpp"
#include "guard/config.hpp"
#include "guard/ip_filter.hpp"
#include "guard/jsonrpc.hpp"
#include "guard/rate_limiter.hpp"
#include "guard/upstream.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "policy/engine.hpp"

namespace corvd::guard {

// The guard's server id: UUID version 5 (URL name space) of "guard:" + the upstream URL.
std::string GuardServerID(std::string_view upstreamURL);
// "guard:" + host[:port] of the URL, or "guard:" + the whole text when it has no host.
std::string GuardServerName(std::string_view upstreamURL);

class GuardEngine {
 public:
  static base::Result<std::unique_ptr<GuardEngine>> New(db::Pool& write, const audit::Logger& logger,
                                                        const GuardConfig& cfg);
  ~GuardEngine();
  GuardEngine(const GuardEngine&) = delete;
  GuardEngine& operator=(const GuardEngine&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& req);

  // Replace the no-op caches (before serving starts).
  void SetSchemaCache(std::unique_ptr<SchemaCachePort> c) { schemaCache_ = std::move(c); }
  void SetResultCache(std::unique_ptr<ResultCachePort> c) { resultCache_ = std::move(c); }

  // Stops the limiter's eviction task, then writes the queued audit entries and closes the
  // spill file. Runs once; later calls do nothing.
  void Shutdown();

  const std::string& ServerID() const { return serverID_; }
  const std::string& RulesetID() const { return rulesetID_; }

  // One audit entry ("guard-inbound", "inbound"), queued without waiting; none without an
  // audit engine.
  void AuditToolCall(std::string_view tool, std::string_view args, std::string_view sessionId,
                     std::string_view decision, std::string_view reason);

 private:
  GuardEngine() = default;
  void handleToolsList(http::ResponseWriter& w, http::Request& req, const boost::json::value& id);
  void handleToolsCall(http::ResponseWriter& w, http::Request& req, const boost::json::value& id,
                       const boost::json::value* params);
  void writeUpstreamReply(http::ResponseWriter& w, const std::string& bytes);

  GuardConfig cfg_;
  std::string serverID_;
  std::string rulesetID_;
  std::unique_ptr<policy::PolicyEngine> policy_;
  std::unique_ptr<audit::AuditEngine> audit_;
  base::CancelFunc stopAudit_;
  std::unique_ptr<RateLimiter> limiter_;
  std::optional<IPFilter> ipFilter_;
  std::unique_ptr<SchemaCachePort> schemaCache_;
  std::unique_ptr<ResultCachePort> resultCache_;
  std::unique_ptr<Upstream> upstream_;
  audit::Logger logger_;
  bool shutDown_ = false;
};

}  // namespace corvd::guard
