#pragma once
// The ports of the tool-call road: the small interfaces through which its stages reach the
// engines and stores. A stage takes only the ports it uses, so a stage runs against fakes in a
// test and any pipeline that owns these engines can chain the same stages. The gateway's own
// implementation is in gateway_ports.hpp.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "gateway/context.hpp"
#include "intercept/approval.hpp"
#include "mcp/types.hpp"
#include "scanner/scanner.hpp"

namespace corvd::optimizer {
class Optimizer;
}

namespace corvd::gateway {

// What decides a tool's mode, and what an always-allow changes.
class ModePort {
 public:
  virtual ~ModePort() = default;
  // The policy's mode for (ruleset, server, tool), global override included.
  virtual std::string ToolMode(std::string_view rulesetId, std::string_view serverId, std::string_view tool) = 0;
  // The tool's integrity status ("approved", "pending", "changed", "rejected", ...).
  virtual std::string IntegrityStatus(std::string_view serverId, std::string_view tool) = 0;
  // The log-only switch, read anew for every call.
  virtual bool LogOnly() = 0;
  // Enables the tool for the ruleset from now on: at once in memory, in the store shortly
  // after. Never waits and never fails the call.
  virtual void AlwaysAllow(const std::string& rulesetId, const std::string& serverId, const std::string& tool) = 0;
};

// A call (or a result) to hold for a person's decision.
struct HoldRequest {
  std::string serverId;
  std::string toolName;
  std::string arguments;  // the arguments text
  std::string rulesetId;
  std::string eventType;  // empty for an ordinary call
};

struct HeldDecision {
  std::string ref;
  intercept::Decision decision;
};

// Where calls wait for people.
class ApprovalDesk {
 public:
  virtual ~ApprovalDesk() = default;
  // Offers the hold to the activity feed ("pending_approval"), raises the desktop toast when
  // asked, and blocks until a decision, the time-out or the end of ctx ("deny"). Without anyone
  // to decide, "deny" at once.
  virtual HeldDecision Hold(const base::Context& ctx, const HoldRequest& what, bool notifyDesktop) = 0;
  // Only the desktop toast of a call passed under the log-only switch; nothing is held.
  virtual void NotifyOnly(const HoldRequest& what) = 0;
};

// Where audit rows go.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Queued; never waits. Nothing without an audit engine.
  virtual void Queue(audit::AuditEntry entry) = 0;
  // The row of an approved call (decision APPROVE or ALWAYS_ALLOW), written before the answer
  // with its approval token. Its errors fail the call.
  virtual base::Status WriteApproved(const base::Context& ctx, audit::AuditEntry entry,
                                     std::string_view approvalMethod) = 0;
};

// The secret scan of upstream results.
class ResultScanner {
 public:
  virtual ~ResultScanner() = default;
  // nullopt when no scanner is configured.
  virtual std::optional<scanner::ScanResult> Scan(const mcp::CallToolResult& result) = 0;
};

// Per-server log lines and activity feed messages.
class RoadEvents {
 public:
  virtual ~RoadEvents() = default;
  virtual void ToolEvent(std::string_view serverId, std::string_view tool, std::string_view decision) = 0;
  virtual void ScannerEvent(std::string_view serverId, std::string_view tool, std::string_view action,
                            const std::vector<std::string>& patterns) = 0;
  // Offered without waiting; dropped when nobody takes it.
  virtual void Hub(std::string_view name, const boost::json::value& payload) = 0;
  // The receipt of an allowed call to the organisation whose capability token the calling
  // session holds; sent in the background, never awaited. Nothing for other sessions.
  virtual void Receipt(const CallOrigin& /*origin*/, std::string_view /*serverId*/, std::string_view /*tool*/,
                       std::string_view /*argumentsText*/) {}
};

// What the road asks about the calling session beyond its origin.
class CallSessions {
 public:
  virtual ~CallSessions() = default;
  // The tool-use id the exec session's model turn recorded for the tool; empty when none or
  // when the lookup fails (ctx carries its deadline).
  virtual std::string ActiveToolUseID(const base::Context& ctx, std::string_view execSessionId,
                                      std::string_view tool) = 0;
  // The organisation sub-domain of the stored team token; empty unless exactly one exists.
  virtual std::string Organisation() = 0;
  // The organisation the upstream server belongs to; empty for a server of no team.
  virtual std::string ServerOrganisation(std::string_view /*serverId*/) { return {}; }
};

// The launch configuration of the upstream servers.
class ServerSecrets {
 public:
  virtual ~ServerSecrets() = default;
  // The message when the server's environment names a vault secret that is not set.
  virtual std::optional<std::string> MissingSecret(const base::Context& ctx, std::string_view serverId) = 0;
  // The credential bindings a session of the ruleset starts the server with, as one text (empty
  // when none): results cached under one set of credentials never answer a call made with another.
  virtual std::string CredentialScope(const base::Context& /*ctx*/, std::string_view /*serverId*/,
                                      std::string_view /*rulesetId*/) {
    return {};
  }
};

// Every port of the road, for whoever chains all of its stages.
struct RoadPorts {
  ModePort& modes;
  ApprovalDesk& desk;
  AuditSink& audit;
  ResultScanner& scanner;
  RoadEvents& events;
  CallSessions& sessions;
  ServerSecrets& secrets;
  optimizer::Optimizer& optimizer;
};

}  // namespace corvd::gateway
