// The read tools: rulesets, tool modes, servers, held calls, audit rows, gateway and vault state.
#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "controlplane/replies.hpp"
#include "controlplane/server.hpp"
#include "db/db.hpp"
#include "db/queries_audit.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_secrets.hpp"
#include "db/queries_servers.hpp"
#include "intercept/engine.hpp"
#include "policy/engine.hpp"

namespace corvd::controlplane {

namespace json = boost::json;

namespace {

constexpr std::string_view kNoDatabase = "database unavailable in standalone mode";
constexpr int64_t kDefaultAuditLimit = 50;
constexpr int64_t kMaxAuditLimit = 200;

// A whole decimal number, sign allowed; nullopt for anything else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The empty check above has to come first, because this line reads s[0].
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // A lone sign has no digits, so "-" is refused rather than read as 0.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  // The walk goes on after v stops growing, so a long text with a stray letter at its end is still
  // refused. v is multiplied only while below 2^40, which keeps it under about 1.1e13, so neither
  // the product nor the negation below can overflow. A number longer than that comes back
  // shortened and is good only for comparing with a limit.
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Past the largest limit a bigger number changes nothing.
    if (v < int64_t{1} << 40) v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// The audit limit: a number (fraction dropped) or a decimal text; 50 when missing, unreadable
// or not above 0; at most 200.
int64_t AuditLimit(const mcp::CallToolRequest& req) {
  std::optional<int64_t> n;
  if (const auto* v = req.ArgumentsObject().if_contains("limit")) {
    if (v->is_int64()) {
      n = v->get_int64();
    } else if (v->is_uint64()) {
      // The Boost.JSON parser picks this kind only for integers too big for int64, so a parsed
      // value here is far above the cap. 201 stands in for it and comes out as 200.
      n = kMaxAuditLimit + 1;
    } else if (v->is_double()) {
      // Truncation goes toward zero: 2.9 gives 2, while 0.5 gives 0 and so ends as the default.
      double d = std::trunc(v->get_double());
      // Casting a double outside the int64 range is undefined, so the far ends are replaced before
      // the cast: 1e300 becomes 201 and ends as 200, -1e300 becomes -1 and ends as 50. NaN and
      // infinity leave n unset, which also ends as 50.
      if (std::isfinite(d)) n = d > 1e15 ? kMaxAuditLimit + 1 : d < -1e15 ? -1 : static_cast<int64_t>(d);
    } else if (v->is_string()) {
      // Text is stricter than a number: "12.5" is refused and ends as 50, while the number 12.5
      // gives 12.
      n = ParseDecimal(v->get_string());
    }
  }
  if (!n || *n <= 0) return kDefaultAuditLimit;
  return std::min(*n, kMaxAuditLimit);
}

}  // namespace

base::Result<mcp::CallToolResult> Server::handleListRulesets(const base::Context& ctx, const mcp::CallToolRequest&) {
  // db_ may be null, so this check must stay ahead of db_->Read().
  if (!db_) return Failure(kNoDatabase);
  auto rows = db::RulesetQueries(db_->Read()).ListRulesets(ctx);
  // A store error travels as a tool reply inside a successful Result; no handler in this file
  // returns the Result's own error.
  if (!rows) return Failure("list_rulesets: " + rows.error().Message());
  return JSON(json::value_from(*rows));
}

base::Result<mcp::CallToolResult> Server::handleGetToolState(const base::Context&, const mcp::CallToolRequest& req) {
  std::string serverId = Param(req, "server_id");
  if (serverId.empty()) return Failure("server_id is required");
  std::string tool = Param(req, "tool_name");
  if (tool.empty()) return Failure("tool_name is required");
  // The lookup covers kRulesetID alone. With no policy engine the answer is kModeEnabled for
  // whatever server and tool were named.
  std::string mode = policy_ ? policy_->GetToolMode(kRulesetID, serverId, tool) : std::string(policy::kModeEnabled);
  json::object o;
  o["mode"] = mode;
  o["server_id"] = serverId;
  o["tool_name"] = tool;
  return JSON(o);
}

base::Result<mcp::CallToolResult> Server::handleListServers(const base::Context& ctx, const mcp::CallToolRequest&) {
  if (!db_) return Failure(kNoDatabase);
  auto rows = db::ServerQueries(db_->Read()).ListServers(ctx);
  if (!rows) return Failure("list_servers: " + rows.error().Message());
  // The control plane's own row is left out of the reply. Starting from an array makes an empty
  // outcome encode as [] rather than null.
  json::array out;
  for (const db::Server& s : *rows)
    if (s.id != kServerID) out.push_back(json::value_from(s));
  return JSON(out);
}

base::Result<mcp::CallToolResult> Server::handleListPendingApprovals(const base::Context&,
                                                                     const mcp::CallToolRequest&) {
  // The reply keeps the "pending" key with an empty list, so a caller can read it the same way
  // with or without the engine.
  if (!intercept_) return Text(R"({"pending":[],"note":"interception engine not active in this mode"})");
  json::array pending;
  for (const auto& a : intercept_->ListPending()) pending.push_back(intercept::ToJson(a));
  json::object o;
  o["pending"] = std::move(pending);
  return JSON(o);
}

base::Result<mcp::CallToolResult> Server::handleGetAuditLog(const base::Context& ctx, const mcp::CallToolRequest& req) {
  if (!db_) return Failure(kNoDatabase);
  // AuditLimit gives a value from 1 to 200 for any input, so the query needs no further check.
  auto rows = db::AuditQueries(db_->Read()).ListAuditEntries(ctx, AuditLimit(req));
  if (!rows) return Failure("get_audit_log: " + rows.error().Message());
  return JSON(json::value_from(*rows));
}

// Only version_ is looked up; status and uptime are fixed texts.
base::Result<mcp::CallToolResult> Server::handleGetGatewayStatus(const base::Context&, const mcp::CallToolRequest&) {
  json::object o;
  o["status"] = "running";
  o["uptime"] = "available via corvd status";
  o["version"] = version_;
  return JSON(o);
}

base::Result<mcp::CallToolResult> Server::handleGetVaultStatus(const base::Context& ctx, const mcp::CallToolRequest&) {
  // Shared by both fallbacks below, neither of which sets the error flag. A failed query differs
  // from a null store only by its log line.
  constexpr std::string_view kNoCount = R"({"note":"use corvd secrets list for details","status":"available"})";
  if (!db_) return Text(kNoCount);
  auto rows = db::SecretQueries(db_->Read()).ListSecrets(ctx);
  if (!rows) {
    base::log::Printf("[controlplane] get_vault_status: ListSecrets error: {}", rows.error().Message());
    return Text(kNoCount);
  }
  json::object o;
  // The Result's value can itself be empty, hence the two dereferences; no list counts as 0.
  o["secret_count"] = static_cast<int64_t>(*rows ? (*rows)->size() : 0);
  o["status"] = "available";
  return JSON(o);
}

}  // namespace corvd::controlplane
