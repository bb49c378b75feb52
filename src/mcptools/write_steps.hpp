#pragma once
// The steps write_file and edit_file share before they touch a file: correlation, the path
// checks, the project boundary of the strict profiles and the governance step; then the
// choice of the copy to write and its folders.
#include <expected>
#include <string>
#include <string_view>

#include "mcp/types.hpp"
#include "mcptools/correlation.hpp"
#include "mcptools/open_checked.hpp"
#include "mcptools/server.hpp"
#include "mcptools/write_target.hpp"

namespace corvd::mcptools {

struct WriteCall {
  Correlation corr;
  std::string path;    // as the agent gave it
  std::string target;  // resolved
  WriteScope scope;
};

// tool is "write_file" or "edit_file", noun "write" or "edit" (the boundary message's word).
std::expected<WriteCall, mcp::CallToolResult> PrepareWrite(Server& server, const base::Context& ctx,
                                                           const mcp::CallToolRequest& req, std::string_view tool,
                                                           std::string_view noun);

// The copy a write goes to: the staged one in a shadow session, else the target.
Below WriteDestination(const WriteCall& call);

// Creates the destination's missing folders (the shadow root included) with mode 0755.
base::Status MakeFolders(const WriteCall& call, const Below& dest);

}  // namespace corvd::mcptools
