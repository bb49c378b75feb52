#pragma once
// The tool uses a model asked for, read from one captured answer of an LLM API. Each provider
// reads its own line format; none reads a whole JSON answer spread over several lines.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::llmproxy {

struct ToolUseBlock {
  std::string ID;
  std::string Name;
  std::string InputRaw;  // the arguments as raw JSON, exactly as received or assembled
};

// What a parse gives: the blocks, and the error that stopped the reading (when one did).
// On an error a provider may still hand back the blocks finished before it.
struct ToolUseParse {
  std::vector<ToolUseBlock> blocks;
  base::Status err = base::Ok();
};

ToolUseParse ParseAnthropicToolUse(std::string_view body);
ToolUseParse ParseOpenAIToolUse(std::string_view body);
ToolUseParse ParseGeminiToolUse(std::string_view body);

// Calls onLine for each line of body (split at line feeds, a carriage return before the line
// feed removed) until it returns false. A line that does not fit, with its line feed, into
// 64 KiB stops the reading with an error, as a line scanner with that buffer would.
base::Status ForEachLine(std::string_view body, const std::function<bool(std::string_view)>& onLine);

}  // namespace corvd::llmproxy
