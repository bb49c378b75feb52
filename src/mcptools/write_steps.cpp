/*
 * Carries a file write from the request to the point where the handler can touch the disk.
 * PrepareWrite turns each refusal into a finished tool result in the error slot, which the handler
 * returns unchanged. WriteDestination then picks the copy from the resolved target and scope, and
 * MakeFolders must run before the write so that its folders exist.
 */
#include "mcptools/write_steps.hpp"

#include "base/files.hpp"
#include "mcptools/paths.hpp"

namespace corvd::mcptools {

std::expected<WriteCall, mcp::CallToolResult> PrepareWrite(Server& server, const base::Context& ctx,
                                                           const mcp::CallToolRequest& req, std::string_view tool,
                                                           std::string_view noun) {
  const std::string name(tool);
  WriteCall call;
  call.corr = Correlate(req.Arguments());
  call.path = std::string(req.StringArg("path"));
  if (call.path.empty()) return std::unexpected(mcp::CallToolResult::Error("path is required"));
  // Only the failure matters here; the path used later is the one the allow-list check resolves.
  if (auto abs = AbsolutePath(call.path); !abs)
    return std::unexpected(mcp::CallToolResult::Error(name + ": cannot resolve path: " + abs.error().Message()));
  auto target = PathAllowList(server.AllowedPaths).Check(call.path);
  if (!target) return std::unexpected(mcp::CallToolResult::Error(target.error().Message()));
  call.target = std::move(*target);
  call.scope = ResolveScope(server.ProjectRoot, server.ShadowRoot);

  // Compares the resolved target, so a link inside the project that leads out of it counts as
  // outside. Coming before the governance step, it spares a person a question about a call that is
  // refused anyway.
  if ((server.Profile == "team" || server.Profile == "enterprise-compliance") &&
      OutsideProject(call.scope, call.target))
    return std::unexpected(mcp::CallToolResult::Error(
        "corvd " + server.Profile + " profile: " + std::string(noun) + " to '" + call.path +
        "' is outside project root '" + server.ProjectRoot +
        "' and requires approval. Use the Corvendal approval UI to authorize this " + std::string(noun) + "."));

  GovernanceOutcome gov = server.GovernanceStep(ctx, tool, call.path);
  if (gov.refusal) return std::unexpected(mcp::CallToolResult::Error(*gov.refusal));
  return call;
}

Below WriteDestination(const WriteCall& call) {
  if (auto staged = StagedCopy(call.scope, call.target)) return *staged;
  return Below::Absolute(call.target);
}

base::Status MakeFolders(const WriteCall& call, const Below& dest) {
  // Only a staged copy needs its root created first; a destination under "/" goes straight to its
  // parent folders.
  if (dest.root != "/" && dest.root == call.scope.shadowRoot)
    if (auto st = base::MkdirAll(dest.root, 0755); !st) return st;
  return MkdirParents(dest);
}

}  // namespace corvd::mcptools
