// read_file: a regular file of at most 10 MiB at the path as given (also in a shadow
// session), opened exactly where the allow-list check resolved it.
#include "mcptools/correlation.hpp"
#include "mcptools/open_checked.hpp"
#include "mcptools/paths.hpp"
#include "mcptools/server.hpp"
#include "mcptools/summaries.hpp"

namespace corvd::mcptools {

base::Result<mcp::CallToolResult> Server::HandleReadFile(const base::Context&, const mcp::CallToolRequest& req) {
  Correlation corr = Correlate(req.Arguments());
  const std::string path(req.StringArg("path"));
  if (path.empty()) return mcp::CallToolResult::Error("path is required");
  auto target = PathAllowList(AllowedPaths).Check(path);
  if (!target) return mcp::CallToolResult::Error(target.error().Message());
  auto data = ReadRegular(Below::Absolute(*target));
  if (!data) return mcp::CallToolResult::Error("read_file: " + data.error().Message());
  SubmitAudit({"read_file", PathSummary(path), "enabled", corr.toolUseId, corr.argsHash});
  return mcp::CallToolResult::Text(*data);
}

}  // namespace corvd::mcptools
