/*
 * Connects the tool-call roads to the gateway's engines: one GatewayPorts object implements seven
 * port interfaces, and Ports() passes it under each of them, together with the optimizer.
 * ProxyRoad and ControlPlaneMiddlewareOf build such an object, put a road on top of it and wrap
 * the next handler, so a call enters Handle and reaches the engines back through the ports.
 * Optional engines are tested before use, and each port has its own answer for an absent one. Work
 * that may outlast a call goes to callTasks and must capture values, not the ports object.
 */
#include "gateway/gateway_ports.hpp"

#include <thread>

#include "audit/approved_row.hpp"
#include "audit/engine.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "db/db.hpp"
#include "db/llm_call_lookups.hpp"
#include "db/queries_rulesets.hpp"
#include "gateway/agent_session.hpp"
#include "gateway/control_plane_road.hpp"
#include "gateway/credentials.hpp"
#include "gateway/dependencies.hpp"
#include "gateway/server_logs.hpp"
#include "gateway/shaping_layer.hpp"
#include "gateway/sinks.hpp"
#include "gateway/team_lookup.hpp"
#include "gateway/tool_gate.hpp"
#include "identity/approval_token.hpp"
#include "intercept/engine.hpp"
#include "intercept/texts.hpp"
#include "mcp/handler_place.hpp"
#include "notify/notifier.hpp"
#include "policy/engine.hpp"
#include "scanner/redact.hpp"
#include "scanner/scanner.hpp"
#include "team/zaza_tokens.hpp"

namespace corvd::gateway {

namespace {

// The desktop toast waits for its buttons on the thread that raised it, and touches nothing of
// the gateway: it runs on a thread of its own that nobody waits for.
void NotifyDesktop(const intercept::PendingApproval& a, int port) {
  // The port number is passed by value, so the thread does not read the gateway's atomic after the
  // gateway may have gone.
  notify::ApprovalNotice notice{a.Ref, a.ServerID, a.ToolName, a.ExpiresAt};
  std::thread([notice = std::move(notice), port] { notify::SendApprovalNotification(notice, port); }).detach();
}

}  // namespace

// deps_ is bound to the copy held in uses_, not to the caller's struct, so the Uses argument
// itself may be a temporary. What its references point to must still outlive this object. uses_
// has to stay declared before deps_ for this binding to work.
GatewayPorts::GatewayPorts(const Uses& uses, std::optional<ServerConfig> served)
    : uses_(uses), deps_(uses_.deps), served_(std::move(served)) {}

// The pointer leads into served_ and is valid only as long as this object. Null covers two cases:
// ports made without a configuration, and an ID other than the served one.
const ServerConfig* GatewayPorts::servedAs(std::string_view serverId) const {
  return served_ && served_->ID == serverId ? &*served_ : nullptr;
}

// The optimizer is dereferenced without a test, so unlike the optional engines it must be set
// before this is called.
RoadPorts GatewayPorts::Ports() {
  return {*this, *this, *this, *this, *this, *this, *this, *deps_.optimizer};
}

std::string GatewayPorts::ToolMode(std::string_view rulesetId, std::string_view serverId, std::string_view tool) {
  return deps_.policy.GetToolMode(rulesetId, serverId, tool);
}

std::string GatewayPorts::IntegrityStatus(std::string_view serverId, std::string_view tool) {
  return uses_.tools.IntegrityStore().GetStatus(serverId, tool);
}

bool GatewayPorts::LogOnly() {
  // Read afresh on each call, so flipping the switch takes effect without rebuilding the road.
  return uses_.logOnly.load();
}

void GatewayPorts::AlwaysAllow(const std::string& rulesetId, const std::string& serverId, const std::string& tool) {
  // In memory at once, in the ruleset shortly after; neither is awaited by the call.
  // The ports may go before the task runs; what it uses outlives the gateway's call tasks.
  uses_.callTasks.Go([&engine = deps_.policy, dbWrite = deps_.dbWrite, rulesetId, serverId, tool] {
    // The engine comes first and does not depend on the database: with no write handle the
    // override still holds in this process, but is not stored.
    engine.SetToolOverride(rulesetId, serverId, tool, policy::kModeEnabled);
    if (auto* db = dbWrite.get())
      (void)db::RulesetQueries(*db).UpsertToolOverride(base::Context::Background(), base::NewUUIDv4(), rulesetId,
                                                       serverId, tool, policy::kModeEnabled);
  });
}

// Builds the approval, then lets the engine's Park produce the decision. The steps before Park
// must be complete, since both the engine and the announcement work from the same approval.
HeldDecision GatewayPorts::Hold(const base::Context& ctx, const HoldRequest& what, bool notifyDesktop) {
  auto* engine = deps_.intercept.get();
  // With no interception engine nobody could answer, so the call is denied rather than let
  // through. It still gets a reference, made by the free function because there is no engine to
  // number it.
  if (!engine) return {intercept::GenerateRef(), {std::string(intercept::kDecisionDeny), ""}};
  intercept::PendingApproval approval;
  approval.Ref = engine->NextRef();
  approval.ServerID = what.serverId;
  approval.ToolName = what.toolName;
  approval.Arguments = what.arguments;
  approval.RulesetID = what.rulesetId;
  approval.CreatedAt = std::chrono::system_clock::now();
  // The expiry follows from the engine's own timeout, cast to the clock's tick: a call held at
  // 12:00:00 with a timeout of five minutes shows 12:05:00.
  approval.ExpiresAt = approval.CreatedAt + std::chrono::duration_cast<base::TimePoint::duration>(engine->Timeout());
  approval.EventType = what.eventType;
  // Captures the locals by reference, so it may run only while Hold is still on the stack.
  auto announce = [&] {
    if (notifyDesktop) NotifyDesktop(approval, uses_.port.load());
    // The engine parks the call as it is; the dashboard sees its credentials masked.
    intercept::PendingApproval shown = approval;
    shown.Arguments = scanner::RedactArguments(approval.Arguments);
    OfferHub(deps_.hub, "pending_approval", intercept::ToJson(shown));
  };
  // A person may take minutes: the session's other messages (a ping, the next call) go on
  // meanwhile where its transport bounds how many of them run at once.
  (void)mcp::GiveUpHandlerPlace(ctx);
  // The reference returned is the one in the parked approval, which lets the caller tie the
  // decision to what was announced.
  return {approval.Ref, engine->Park(ctx, approval, announce)};
}

// Raises the toast without parking anything or telling the hub. The reference comes from the free
// function, so this works without an interception engine, and no expiry is set because nothing
// waits for an answer.
void GatewayPorts::NotifyOnly(const HoldRequest& what) {
  intercept::PendingApproval approval;
  approval.Ref = intercept::GenerateRef();
  approval.ServerID = what.serverId;
  approval.ToolName = what.toolName;
  approval.Arguments = what.arguments;
  NotifyDesktop(approval, uses_.port.load());
}

void GatewayPorts::Queue(audit::AuditEntry entry) {
  // Without an audit engine the entry is dropped silently; the caller gets no sign of it.
  if (auto* engine = deps_.audit.get()) engine->LogAsync(std::move(entry));
}

base::Status GatewayPorts::WriteApproved(const base::Context& ctx, audit::AuditEntry entry,
                                         std::string_view approvalMethod) {
  auto* engine = deps_.audit.get();
  // An absent audit engine counts as success, so a gateway set up without auditing does not fail
  // approved calls here.
  if (!engine) return base::Ok();
  // Replaces whatever ID the caller's entry carried; the entry is a by-value copy, so the caller
  // does not see the new one.
  entry.ID = base::NewUUIDv4();
  // The token is built from this call's tool name, arguments and approval method, so these fields
  // must have their final values before this line. When none can be built, an empty string is
  // passed on and the row is still attempted.
  auto token = identity::BuildGateApprovalToken(deps_.cgpKeys.get(), entry.ToolName, entry.Arguments, approvalMethod);
  // The database's write pool is preferred. Otherwise the write handle serves only if it really is
  // a pool; a handle of another kind, or none, gives null.
  auto* pool = deps_.database ? &deps_.database->Write() : dynamic_cast<db::Pool*>(deps_.dbWrite.get());
  return audit::WriteApprovedRow(
      ctx, *engine, pool, entry, token ? *token : std::string(), [](std::string_view message, std::string_view error) {
        base::log::Record(base::log::Level::Warn, message, {{"error", boost::json::value(error)}});
      });
}

std::optional<scanner::ScanResult> GatewayPorts::Scan(const mcp::CallToolResult& result) {
  auto scanner = uses_.tools.CurrentScanner();  // one consistent scanner for the whole call
  // No value means that nothing was scanned, which differs from a scan that found nothing.
  if (!scanner) return std::nullopt;
  return scanner->Scan(result);
}

void GatewayPorts::ToolEvent(std::string_view serverId, std::string_view tool, std::string_view decision) {
  uses_.logs.logToolEvent(serverId, tool, decision);
}

void GatewayPorts::ScannerEvent(std::string_view serverId, std::string_view tool, std::string_view action,
                                const std::vector<std::string>& patterns) {
  uses_.logs.logScannerEvent(serverId, tool, action, patterns);
}

void GatewayPorts::Hub(std::string_view name, const boost::json::value& payload) {
  OfferHub(deps_.hub, name, payload);
}

std::string GatewayPorts::ActiveToolUseID(const base::Context& ctx, std::string_view execSessionId,
                                          std::string_view tool) {
  // An empty string stands both for no database and for a lookup that yields no ID.
  if (!deps_.database) return {};
  auto id = db::GetActiveToolUseIDForSession(ctx, deps_.database->Read(), execSessionId, tool);
  return id ? *id : std::string();
}

std::string GatewayPorts::Organisation() {
  return uses_.teams.resolveOrgSubdomain();
}

// Empty for every server other than the served one, and for ports built without a configuration.
std::string GatewayPorts::ServerOrganisation(std::string_view serverId) {
  const ServerConfig* cfg = servedAs(serverId);
  return cfg ? cfg->OrgSubdomain : std::string();
}

void GatewayPorts::Receipt(const CallOrigin& origin, std::string_view serverId, std::string_view tool,
                           std::string_view argumentsText) {
  const auto& agent = origin.agent;
  // A receipt needs both the token's ID and an organisation to send it to; calls from agents
  // lacking either leave no receipt.
  if (!agent || agent->zazaTokenJTI.empty() || agent->zazaOrgSubdomain.empty()) return;
  const ServerConfig* cfg = servedAs(serverId);
  // Names the server by its configured name when these ports serve it, else by the ID given. The
  // arguments go in only as a hash, not as text.
  team::ZAZAReceipt receipt{agent->zazaTokenJTI, std::string(tool), cfg ? cfg->Name : std::string(serverId), "allow",
                            team::computeArgsHash(argumentsText)};
  // Everything is captured by value and the submission runs under a background context, so the end
  // of the call does not cancel it. A failure is logged and does not reach the caller.
  uses_.callTasks.Go([org = agent->zazaOrgSubdomain, bearer = agent->zazaMemberToken, receipt = std::move(receipt)] {
    if (auto st = team::submitZAZAReceipt(base::Context::Background(), org, bearer, receipt); !st)
      base::log::Record(base::log::Level::Warn, "zaza: receipt submission failed",
                        {{"jti", boost::json::value(receipt.TokenJTI)},
                         {"tool", boost::json::value(receipt.ToolName)},
                         {"err", boost::json::value(st.error().Message())}});
  });
}

std::optional<std::string> GatewayPorts::MissingSecret(const base::Context& ctx, std::string_view serverId) {
  const ServerConfig* cfg = servedAs(serverId);
  // For a server these ports do not serve there is no configuration to check, so none is reported
  // missing.
  if (!cfg) return std::nullopt;
  return uses_.credentials.MissingSecret(ctx, *cfg);
}

std::string GatewayPorts::CredentialScope(const base::Context& ctx, std::string_view serverId,
                                          std::string_view rulesetId) {
  return uses_.credentials.CredentialScope(ctx, serverId, rulesetId);
}

namespace {

// The proxy server's road: the gateway's ports and the layer whose stages use them.
struct GatewayRoad {
  GatewayRoad(const GatewayPorts::Uses& uses, const ServerConfig& served)
      : ports(uses, served), layer(served.ID, ports.Ports()) {}
  // Must stay declared before layer: the layer is constructed from these ports and has to be
  // destroyed before them.
  GatewayPorts ports;
  ShapingLayer layer;
};

}  // namespace

// The road is built once and shared. Each wrapped handler holds its own shared pointer, so ports
// and layer live until the last handler is gone, even after the returned vector is destroyed.
std::vector<mcp::ToolMiddleware> ProxyRoad(const GatewayPorts::Uses& uses, const ServerConfig& served) {
  auto road = std::make_shared<const GatewayRoad>(uses, served);
  return {[road](mcp::ToolHandler next) -> mcp::ToolHandler {
    return [road, next = std::move(next)](const base::Context& ctx, const mcp::CallToolRequest& req) {
      return road->layer.Handle(ctx, req, next);
    };
  }};
}

// Shared in the same way as ProxyRoad, but the ports get no served configuration.
// ServerOrganisation is therefore empty and MissingSecret reports nothing on this road.
mcp::ToolMiddleware ControlPlaneMiddlewareOf(const GatewayPorts::Uses& uses) {
  struct Road {
    explicit Road(const GatewayPorts::Uses& uses) : ports(uses), road(ports.Ports()) {}
    // Declared before road for the same reason as in GatewayRoad.
    GatewayPorts ports;
    ControlPlaneRoad road;
  };
  auto road = std::make_shared<const Road>(uses);
  return [road](mcp::ToolHandler next) -> mcp::ToolHandler {
    return [road, next = std::move(next)](const base::Context& ctx, const mcp::CallToolRequest& req) {
      return road->road.Handle(ctx, req, next);
    };
  };
}

}  // namespace corvd::gateway
