// glob: file names matching a shell pattern, below the search folder when one is given. With
// an allow-list, only matches that resolve inside it are listed, so "../*" or "/etc/*" lists
// nothing outside.
#include "base/strings.hpp"
#include "mcptools/glob_match.hpp"
#include "mcptools/paths.hpp"
#include "mcptools/server.hpp"
#include "mcptools/summaries.hpp"
#include "policy/resolver.hpp"

namespace corvd::mcptools {

base::Result<mcp::CallToolResult> Server::HandleGlob(const base::Context&, const mcp::CallToolRequest& req) {
  const std::string pattern(req.StringArg("pattern"));
  const std::string path(req.StringArg("path"));
  if (pattern.empty()) return mcp::CallToolResult::Error("pattern is required");
  PathAllowList allow(AllowedPaths);
  if (auto ok = allow.Check(path.empty() ? "." : path); !ok) return mcp::CallToolResult::Error(ok.error().Message());

  const std::string search = path.empty() ? pattern : policy::CleanPath(path + "/" + pattern);
  auto matches = Glob(search);
  if (!matches) return mcp::CallToolResult::Error("glob: " + matches.error().Message());
  std::vector<std::string> shown;
  for (auto& m : *matches) {
    if (!allow.Empty()) {
      auto resolved = ResolveGiven(m);
      if (!resolved || !allow.Allows(*resolved)) continue;
    }
    shown.push_back(std::move(m));
  }
  SubmitAudit({"glob", GlobSummary(pattern), "enabled", "", ""});
  return mcp::CallToolResult::Text(base::Join(shown, "\n"));
}

}  // namespace corvd::mcptools
