#pragma once
// The tools server "corvd-tools": six file and shell tools for an AI agent (bash, read_file,
// write_file, edit_file, glob, grep) under the system's governance. Commands and paths pass
// the allow-lists of the command line; a shell command or a file write asks the running
// daemon for the tool's mode first (waiting while a person decides); every call that does its
// work is reported to the daemon's audit afterwards, in the background. Writes inside the
// project are staged in the shadow workspace when the session has one.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "mcp/server.hpp"

namespace corvd::http {
class Server;
}
namespace corvd::mcp {
class SSEServer;
}

namespace corvd::mcptools {

inline constexpr std::string_view kServerName = "corvd-tools";
inline constexpr std::string_view kDefaultGatewayAddr = "http://127.0.0.1:8765";
inline constexpr std::string_view kShadowRootEnv = "CORVD_SHADOW_ROOT";
inline constexpr std::string_view kExecSessionEnv = "CORVD_EXEC_SESSION_ID";

// The daemon's answer to a governance check.
struct GovernanceDecision {
  std::string mode;
  std::string decision;
  std::string approval_method;
};

// What the governance step let through: the mode the answer named ("enabled" when no answer
// was used), or the refusal to answer the call with.
struct GovernanceOutcome {
  std::string mode;
  std::optional<std::string> refusal;
};

// The members of one audit submission.
struct AuditSubmission {
  std::string tool_name;
  std::string arguments;
  std::string access_mode = "enabled";
  std::string llm_tool_use_id;
  std::string args_hash;
};

// The ruleset id a profile's checks name.
std::string_view RulesetForProfile(std::string_view profile);

class Server {
 public:
  // The six tools registered in order; an empty profile is "personal".
  static std::unique_ptr<Server> NewToolsServer(std::string version, std::string profile);
  // Waits a moment for audit submissions still in flight, then stops the listener.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set once at start-up, read by the handlers afterwards.
  std::string Profile;
  std::string ProjectRoot;
  std::string GitRoot;  // kept; no tool consults it
  std::string ShadowRoot;
  std::string GatewayAddr;  // empty: kDefaultGatewayAddr
  std::vector<std::string> AllowedCommands;
  std::vector<std::string> AllowedPaths;

  mcp::Server& MCP() { return *mcp_; }
  const std::string& Version() const { return version_; }

  // Serves JSON-RPC on standard input and output until the input ends.
  base::Status ServeStdio(const base::Context& ctx);
  // Listens on address ("127.0.0.1:0"), serves /health and the SSE transport in the
  // background, and returns the bound "host:port".
  base::Result<std::string> StartHTTP(const std::string& address);

  // The handlers.
  base::Result<mcp::CallToolResult> HandleBash(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> HandleReadFile(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> HandleWriteFile(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> HandleEditFile(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> HandleGlob(const base::Context& ctx, const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> HandleGrep(const base::Context& ctx, const mcp::CallToolRequest& req);

  // The exchange with the daemon.
  bool GatewayReachable(const base::Context& ctx) const;
  base::Result<GovernanceDecision> CheckGovernance(const base::Context& ctx, std::string_view toolName,
                                                   std::string_view arguments) const;
  GovernanceOutcome GovernanceStep(const base::Context& ctx, std::string_view toolName, std::string_view arguments);
  void SubmitAudit(AuditSubmission submission);
  // Waits until the audit submissions started so far have ended, at most limit.
  void WaitAudits(std::chrono::milliseconds limit);

 private:
  Server(std::string version, std::string profile);
  std::string gateway() const;
  bool strictProfile() const { return Profile == "team" || Profile == "enterprise-compliance"; }

  const std::string version_;
  std::unique_ptr<mcp::Server> mcp_;
  std::unique_ptr<base::TaskGroup> audits_;
  // Declared after mcp_: the listener stops before the transports and the server go away.
  std::unique_ptr<mcp::SSEServer> sse_;
  std::unique_ptr<http::Server> http_;
};

}  // namespace corvd::mcptools
