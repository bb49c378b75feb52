#pragma once
// The raw text of every candidates[].content.parts[].functionCall.args value of one Gemini
// answer object, in order, one entry per functionCall object ("" where it has no args), so
// the arguments are recorded exactly as received.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvd::llmproxy {

std::optional<std::vector<std::string>> GeminiRawArgs(std::string_view line);

}  // namespace corvd::llmproxy
