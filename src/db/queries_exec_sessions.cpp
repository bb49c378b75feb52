#include "db/queries_exec_sessions.hpp"

#include "db/statements.hpp"

namespace corvd::db {

base::Result<typed::Readable<OpenExecSessionRow>> ExecSessionQueries::ListOpenExecSessions(const base::Context& ctx) {
  return typed::ReadableRows<OpenExecSessionRow>(*db_, ctx, Sql("ListOpenExecSessions"));
}

}  // namespace corvd::db
