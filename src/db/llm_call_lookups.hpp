#pragma once
// The two ways the gateway ties a governed tool call of an exec session to the LLM call that
// asked for it, over the rows that the session's LLM proxy records in llm_calls: before the
// call, the tool-use id of the newest model turn naming the tool; after it, the recorded call
// that holds a given tool-use id (whose argument digest the audit compares).
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/queries_llm_calls.hpp"

namespace corvd::db {

// The "id" of the first {"id","name"} element naming toolName in tool_use_ids_json of the
// newest llm_calls row of the exec session that mentions the name; the store's no-rows error
// when there is none.
base::Result<std::string> GetActiveToolUseIDForSession(const base::Context& ctx, DBTX& db,
                                                       std::string_view execSessionId, std::string_view toolName);

// The newest recorded call whose tool uses hold an element with "id" equal to toolUseId,
// within the exec session when execSessionId is not empty. An empty toolUseId or no such
// row gives the store's no-rows error.
base::Result<LLMCall> GetLLMCallByToolUseID(const base::Context& ctx, DBTX& db, std::string_view execSessionId,
                                            std::string_view toolUseId);

// The recorded "args_sha256" of the first element whose "id" equals toolUseId in a
// tool_use_ids_json text; nullopt when the text is not such a list or has no such element.
std::optional<std::string> RecordedArgsHash(std::string_view toolUseIdsJSON, std::string_view toolUseId);

}  // namespace corvd::db
