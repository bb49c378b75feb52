#pragma once
// The result forms every control-plane tool answers with: one text item, compact JSON where
// the reply is data, the error flag only on the failures that carry it.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "mcp/types.hpp"

namespace corvd::controlplane {

mcp::CallToolResult Text(std::string_view text);
mcp::CallToolResult Failure(std::string_view text);
// The compact encoding of v as the text.
mcp::CallToolResult JSON(const boost::json::value& v);

// A parameter counts only as a JSON string of at least one character; "" otherwise.
std::string Param(const mcp::CallToolRequest& req, std::string_view name);

}  // namespace corvd::controlplane
