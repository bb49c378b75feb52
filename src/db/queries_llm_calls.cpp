#include "db/queries_llm_calls.hpp"

#include "db/statements.hpp"

namespace corvd::db {

base::Result<std::string> LlmCallQueries::GetActiveToolUseIDForSession(const base::Context& ctx,
                                                                       std::string_view execSessionId,
                                                                       std::string_view pattern) {
  return typed::One<std::string>(*db_, ctx, Sql("GetActiveToolUseIDForSession"), execSessionId, pattern);
}

base::Result<LLMCall> LlmCallQueries::GetLLMCallByToolUseID(const base::Context& ctx, std::string_view pattern) {
  return typed::One<LLMCall>(*db_, ctx, Sql("GetLLMCallByToolUseID"), pattern);
}

base::Result<LLMCall> LlmCallQueries::GetLLMCallByToolUseIDInSession(const base::Context& ctx,
                                                                     std::string_view execSessionId,
                                                                     std::string_view pattern) {
  return typed::One<LLMCall>(*db_, ctx, Sql("GetLLMCallByToolUseIDInSession"), execSessionId, pattern);
}

}  // namespace corvd::db
