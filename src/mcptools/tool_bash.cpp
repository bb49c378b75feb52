// bash: the command passes the allow-list, the block patterns, the team profile's force-push
// pattern and the governance step in that order, then runs; its output is the answer whatever
// the exit status. Shell commands touch the real files also in a shadow session.
#include "mcptools/command_check.hpp"
#include "mcptools/correlation.hpp"
#include "mcptools/run_shell.hpp"
#include "mcptools/server.hpp"

namespace corvd::mcptools {

base::Result<mcp::CallToolResult> Server::HandleBash(const base::Context& ctx, const mcp::CallToolRequest& req) {
  Correlation corr = Correlate(req.Arguments());
  const std::string command(req.StringArg("command"));

  if (auto ok = CheckAllowedCommands(command, AllowedCommands); !ok)
    return mcp::CallToolResult::Error(ok.error().Message());
  if (auto blocked = BlockedBy(command))
    return mcp::CallToolResult::Error("blocked by corvd pattern '" + *blocked + "' \u2014 command not executed");
  if (Profile == "team") {
    if (auto push = TeamForcePush(command))
      return mcp::CallToolResult::Error("corvd team profile: git force-push requires approval (matched pattern '" +
                                        *push +
                                        "'). Use the Corvendal approval UI or corvd cli to approve this operation.");
  }
  GovernanceOutcome gov = GovernanceStep(ctx, "bash", command);
  if (gov.refusal) return mcp::CallToolResult::Error(*gov.refusal);

  std::string output = RunShell(ctx, command);
  SubmitAudit({"bash", command, gov.mode, corr.toolUseId, corr.argsHash});
  return mcp::CallToolResult::Text(output);
}

}  // namespace corvd::mcptools
