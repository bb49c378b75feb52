/*
 * Builds the replies of the control-plane tools and reads their text parameters; data goes through
 * JSON, which encodes the value and hands the string to Text.
 */
#include "controlplane/replies.hpp"

#include "base/json.hpp"

namespace corvd::controlplane {

mcp::CallToolResult Text(std::string_view text) {
  return mcp::CallToolResult::Text(text);
}

mcp::CallToolResult Failure(std::string_view text) {
  return mcp::CallToolResult::Error(text);
}

mcp::CallToolResult JSON(const boost::json::value& v) {
  return Text(base::json::Marshal(v));
}

std::string Param(const mcp::CallToolRequest& req, std::string_view name) {
  return std::string(req.StringArg(name));
}

}  // namespace corvd::controlplane
