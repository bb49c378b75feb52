#pragma once
// The llm_calls rows: written here, one per call through the proxy, and read back through
// the store's two lookups, which the gateway and the governance audit use as well.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/llm_call_lookups.hpp"
#include "db/queries_llm_calls.hpp"
#include "llmproxy/tool_use.hpp"

namespace corvd::llmproxy {

using LLMCallRecord = db::LLMCall;
using db::GetActiveToolUseIDForSession;
using db::GetLLMCallByToolUseID;

// Inserts one row; empty ids get fresh UUIDs, empty texts their column defaults, an absent
// exec session NULL. Errors read "llmproxy: InsertLLMCall: <cause>".
base::Status InsertLLMCall(const base::Context& ctx, db::DBTX& db, std::string id, std::string requestId,
                           std::string provider, std::string model, std::string messages, std::string response,
                           std::string toolUseIds, std::optional<std::string> execSessionId);

// The record's tool-use list: [{"id","name","args_sha256":"sha256:<hex of InputRaw>"}, ...],
// "[]" for none.
std::string ToolUseEntriesJSON(const std::vector<ToolUseBlock>& blocks);

// The member "model" of a JSON object body, else "".
std::string ExtractModel(std::string_view body);

}  // namespace corvd::llmproxy
