#pragma once
// LLM calls recorded for agent exec sessions (queries/llm_calls.sql).
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

// One recorded call of an exec session's LLM proxy.
struct LLMCall {
  std::string id;
  std::string request_id;
  std::string provider;
  std::string model;
  std::string messages_json;
  std::string response_json;
  std::string tool_use_ids_json;  // [{"id","name","args_sha256"}, ...]
  NullString exec_session_id;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(LLMCall, (),
                      (id, request_id, provider, model, messages_json, response_json, tool_use_ids_json,
                       exec_session_id, created_at))

class LlmCallQueries {
 public:
  explicit LlmCallQueries(DBTX& db) : db_(&db) {}

  // The tool-use list (JSON text) of the session's latest call whose list matches pattern, a
  // LIKE pattern escaped with a backslash.
  base::Result<std::string> GetActiveToolUseIDForSession(const base::Context& ctx, std::string_view execSessionId,
                                                         std::string_view pattern);
  // The newest call whose tool-use list matches pattern (a LIKE pattern escaped with a
  // backslash), of any session or of one session.
  base::Result<LLMCall> GetLLMCallByToolUseID(const base::Context& ctx, std::string_view pattern);
  base::Result<LLMCall> GetLLMCallByToolUseIDInSession(const base::Context& ctx, std::string_view execSessionId,
                                                       std::string_view pattern);
  // One recorded call; created_at takes the store's default.
  base::Status InsertLLMCall(const base::Context& ctx, const LLMCall& row);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
