// write_file: replaces a file's contents (a new file gets mode 0644), staged in the shadow
// workspace for a path inside the project of a shadow session.
#include "mcptools/summaries.hpp"
#include "mcptools/write_steps.hpp"

namespace corvd::mcptools {

base::Result<mcp::CallToolResult> Server::HandleWriteFile(const base::Context& ctx, const mcp::CallToolRequest& req) {
  auto call = PrepareWrite(*this, ctx, req, "write_file", "write");
  if (!call) return call.error();
  const std::string content(req.StringArg("content"));
  Below dest = WriteDestination(*call);
  if (auto st = MakeFolders(*call, dest); !st)
    return mcp::CallToolResult::Error("write_file: mkdir: " + st.error().Message());
  if (auto st = WriteRegular(dest, content); !st)
    return mcp::CallToolResult::Error("write_file: " + st.error().Message());
  SubmitAudit(
      {"write_file", WriteSummary(call->path, content.size()), "enabled", call->corr.toolUseId, call->corr.argsHash});
  return mcp::CallToolResult::Text("wrote " + std::to_string(content.size()) + " bytes to " + call->path);
}

}  // namespace corvd::mcptools
