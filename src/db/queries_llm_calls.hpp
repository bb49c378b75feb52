#pragma once
// LLM calls recorded for agent exec sessions (queries/llm_calls.sql).
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class LlmCallQueries {
 public:
  explicit LlmCallQueries(DBTX& db) : db_(&db) {}

  // The tool-use list (JSON text) of the session's latest call whose list matches pattern, a
  // LIKE pattern escaped with a backslash.
  base::Result<std::string> GetActiveToolUseIDForSession(const base::Context& ctx, std::string_view execSessionId,
                                                         std::string_view pattern);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
