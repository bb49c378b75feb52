#pragma once
// The road of one tools/call through the gateway, as a chain of small stages (policy_step.cpp
// lists them in order). Each stage reads and fills the ToolCall and either lets the call go on
// or answers it. A call held for approval waits inside its stage and, once approved, goes on
// through the stages after it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "gateway/context.hpp"
#include "mcp/server.hpp"
#include "mcp/types.hpp"

namespace corvd::gateway {

// Which way the call goes through the policy step; the later stages and the shaping layer act
// on it.
enum class Road {
  Refused,   // a refusal (missing secret, disabled, denied, timed out, blocked)
  LogOnly,   // approval mode with the log-only switch on
  Approved,  // approve or always-allow
  Enabled,   // the upstream was called on the enabled road
  Cached,    // answered from the result cache
};

// How a person let a held call through.
struct Approval {
  std::string ref;
  std::string method;  // the approval method of the decision
  bool always = false;
};

struct ToolCall {
  ToolCall(const base::Context& c, std::string server, const mcp::CallToolRequest& req, const mcp::ToolHandler& nxt)
      : ctx(c), serverId(std::move(server)), original(req), request(req), next(nxt), origin(CallOriginOf(c)) {}

  const base::Context& ctx;
  const std::string serverId;
  const mcp::CallToolRequest& original;  // as the client sent it
  mcp::CallToolRequest request;          // as the upstream gets it
  const mcp::ToolHandler& next;          // the per-tool forwarding handler
  // Who calls: session, shim session, exec session, ruleset, capabilities.
  const std::shared_ptr<const CallOrigin> origin;

  // Effective mode.
  std::string mode;

  // Call context.
  std::string argsText;
  std::string org;

  // Approval, once a person let the call through.
  std::optional<Approval> approval;

  // The upstream's answer and what the scan found.
  std::string cacheKey;  // set when the result cache applies
  std::optional<base::Result<mcp::CallToolResult>> upstream;
  std::string scannerAction;
  std::vector<std::string> patterns;

  // The answer, once a stage has given one.
  std::optional<base::Result<mcp::CallToolResult>> answer;
  Road road = Road::Enabled;

  std::string_view Tool() const { return original.Name(); }
  const std::string& RulesetId() const { return origin->rulesetId; }
  const std::string& SessionId() const { return origin->sessionId; }
  const std::string& ExecSessionId() const { return origin->execSessionId; }
  void Respond(base::Result<mcp::CallToolResult> a, Road r) {
    answer = std::move(a);
    road = r;
  }
  void Fail(std::string message) { Respond(base::Fail(std::move(message)), Road::Refused); }
};

enum class StageStatus { Continue, Respond };

class Stage {
 public:
  virtual ~Stage() = default;
  virtual StageStatus Run(ToolCall& call) = 0;
};

// Calls the upstream through the forwarding handler with the call's (possibly changed) request.
base::Result<mcp::CallToolResult> CallUpstream(ToolCall& call);

}  // namespace corvd::gateway
