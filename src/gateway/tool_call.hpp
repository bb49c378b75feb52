#pragma once
// The road of one tools/call through the gateway, as a chain of small stages (policy_step.cpp
// lists them in order). Each stage reads and fills the ToolCall and either lets the call go on
// or answers it. A call held for approval waits inside its stage and resumes there.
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

class Gateway;
struct AgentSession;

// Which way the call left the policy step; the shaping layer acts on it.
enum class Road {
  Refused,   // a refusal (missing secret, disabled, denied, timed out, blocked)
  LogOnly,   // approval mode with the log-only switch on
  Approved,  // approve or always-allow
  Enabled,   // the upstream was called on the enabled road
  Cached,    // answered from the result cache
};

struct ToolCall {
  ToolCall(const base::Context& c, std::string server, const mcp::CallToolRequest& req, const mcp::ToolHandler& nxt)
      : ctx(c), serverId(std::move(server)), original(req), request(req), next(nxt) {}

  const base::Context& ctx;
  const std::string serverId;
  const mcp::CallToolRequest& original;  // as the client sent it
  mcp::CallToolRequest request;          // as the upstream gets it
  const mcp::ToolHandler& next;          // the per-tool forwarding handler

  // Effective mode.
  std::string rulesetId;
  const CapabilityMap* capabilities = nullptr;
  std::string mode;

  // Call context.
  std::string sessionId;
  std::shared_ptr<AgentSession> agent;  // the shim session the call came from, if any
  std::string execSessionId;
  std::string argsText;
  std::string org;

  // Enabled road.
  std::string cacheKey;  // set when the result cache applies
  std::optional<base::Result<mcp::CallToolResult>> upstream;
  std::string scannerAction;
  std::vector<std::string> patterns;

  // The answer, once a stage has given one.
  std::optional<base::Result<mcp::CallToolResult>> answer;
  Road road = Road::Refused;

  std::string_view Tool() const { return original.Name(); }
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
