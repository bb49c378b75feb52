/*
 * Records LLM calls and finds them again by the tool uses they contain. The lookups match a LIKE
 * pattern against the stored JSON text of the tool-use list, and the pattern is bound as it comes.
 * Callers must therefore escape it themselves: an unescaped "_" in an id would match any single
 * character.
 */
#include "db/queries_llm_calls.hpp"

#include "db/statements.hpp"

namespace corvd::db {

base::Result<std::string> LlmCallQueries::GetActiveToolUseIDForSession(const base::Context& ctx,
                                                                       std::string_view execSessionId,
                                                                       std::string_view pattern) {
  return typed::One<std::string>(*db_, ctx, Sql("GetActiveToolUseIDForSession"), execSessionId, pattern);
}

base::Result<LLMCall> LlmCallQueries::GetLLMCallByToolUseID(const base::Context& ctx, std::string_view pattern) {
  // Searches the calls of all sessions; use the InSession variant where a match from another
  // session would be wrong.
  return typed::One<LLMCall>(*db_, ctx, Sql("GetLLMCallByToolUseID"), pattern);
}

base::Result<LLMCall> LlmCallQueries::GetLLMCallByToolUseIDInSession(const base::Context& ctx,
                                                                     std::string_view execSessionId,
                                                                     std::string_view pattern) {
  return typed::One<LLMCall>(*db_, ctx, Sql("GetLLMCallByToolUseIDInSession"), execSessionId, pattern);
}

base::Status LlmCallQueries::InsertLLMCall(const base::Context& ctx, const LLMCall& row) {
  // Eight of the nine fields are bound; a created_at set in row is ignored.
  return typed::Exec(*db_, ctx, Sql("InsertLLMCall"), row.id, row.request_id, row.provider, row.model,
                     row.messages_json, row.response_json, row.tool_use_ids_json, row.exec_session_id);
}

}  // namespace corvd::db
