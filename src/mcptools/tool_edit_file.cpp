// edit_file: replaces the first occurrence of old_string. In a shadow session it reads the
// staged copy when there is one, so a second edit builds on the first, and writes the staged
// copy.
#include "mcptools/summaries.hpp"
#include "mcptools/write_steps.hpp"

namespace corvd::mcptools {

base::Result<mcp::CallToolResult> Server::HandleEditFile(const base::Context& ctx, const mcp::CallToolRequest& req) {
  auto call = PrepareWrite(*this, ctx, req, "edit_file", "edit");
  if (!call) return call.error();
  const std::string oldString(req.StringArg("old_string"));
  const std::string newString(req.StringArg("new_string"));

  Below dest = WriteDestination(*call);
  Below source = dest;
  if (dest.root == "/" || !RegularExists(dest)) source = Below::Absolute(call->target);
  auto contents = ReadRegular(source);
  if (!contents) return mcp::CallToolResult::Error("edit_file: " + contents.error().Message());

  auto at = contents->find(oldString);
  if (at == std::string::npos)
    return mcp::CallToolResult::Error("edit_file: old_string not found in file '" + call->path + "'");
  contents->replace(at, oldString.size(), newString);

  if (auto st = MakeFolders(*call, dest); !st)
    return mcp::CallToolResult::Error("edit_file: mkdir: " + st.error().Message());
  if (auto st = WriteRegular(dest, *contents); !st)
    return mcp::CallToolResult::Error("edit_file: write: " + st.error().Message());
  SubmitAudit({"edit_file", PathSummary(call->path), "enabled", call->corr.toolUseId, call->corr.argsHash});
  return mcp::CallToolResult::Text("edited " + call->path);
}

}  // namespace corvd::mcptools
