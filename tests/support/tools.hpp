#pragma once
// Tool definitions for tests: a name, a description and, when given, an input schema.
#include <string_view>

#include "base/json.hpp"
#include "mcp/types.hpp"

namespace corvd::testing {

inline mcp::Tool MakeTool(std::string_view name, std::string_view description, std::string_view schema = "") {
  boost::json::object o{{"name", name}, {"description", description}};
  if (!schema.empty()) o["inputSchema"] = *base::json::Parse(schema);
  return mcp::Tool(std::move(o));
}

}  // namespace corvd::testing
