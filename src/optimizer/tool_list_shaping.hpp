#pragma once
// Token-saving rewrites of tool lists: lazy loading (short entries plus a tool that hands out
// one full definition on demand) and the description limit; and that tool's answer.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mcp/types.hpp"
#include "optimizer/optimizer.hpp"

namespace corvd::optimizer {

class SchemaCache;

// The synthetic tool that returns one full definition from the schema cache.
mcp::Tool GetToolSchemaTool();

// Lazy loading applies: switched on, and the list has at least the threshold's tools or its
// JSON is at least 20,000 bytes.
bool ShouldLazyLoad(const std::vector<mcp::Tool>& tools, const TokenOptimizerSettings& settings);
// The description trimmed, up to its first ". " when that starts before byte 120, else at most
// its first 120 bytes.
std::string firstSentence(std::string_view text);
// Name, first sentence and an empty object schema per tool, then the schema tool.
std::vector<mcp::Tool> RewriteTools(const std::vector<mcp::Tool>& tools);
// Descriptions longer than limit bytes cut at their last blank within the limit (else at the
// limit) and ended with "…"; a limit of 0 or less cuts nothing.
std::vector<mcp::Tool> TruncateDescriptions(std::vector<mcp::Tool> tools, int64_t limit);

// The answer to the schema tool. visible says whether the asking session's list holds a tool:
// a definition the session may not see (held for review, disabled) is answered as not found.
base::Result<mcp::CallToolResult> GetToolSchemaResult(const SchemaCache* cache, std::string_view serverId,
                                                      std::string_view toolName,
                                                      const std::function<bool(std::string_view)>& visible = {});

}  // namespace corvd::optimizer
