#pragma once
// The LLM correlation of an exec session's tool call: the tool-use id that the session's LLM
// proxy recorded for the newest model turn naming the tool.
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"

namespace corvd::gateway {

// The "id" of the first {"id","name"} element naming toolName in tool_use_ids_json of the
// newest llm_calls row of the exec session that mentions the name; the store's no-rows error
// when there is none.
base::Result<std::string> GetActiveToolUseIDForSession(const base::Context& ctx, db::DBTX& db,
                                                       std::string_view execSessionId, std::string_view toolName);

}  // namespace corvd::gateway
