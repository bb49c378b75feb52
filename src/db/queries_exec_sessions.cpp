/*
 * Records agent exec sessions from insert to end, and lists the ones still open along with the
 * known project folders. The id given to InsertExecSession is the one EndExecSession needs later.
 */
#include "db/queries_exec_sessions.hpp"

#include "db/statements.hpp"

namespace corvd::db {

// ReadableRows, unlike Many, keeps unreadable rows apart, so the caller should look at both parts
// of the result.
base::Result<typed::Readable<OpenExecSessionRow>> ExecSessionQueries::ListOpenExecSessions(const base::Context& ctx) {
  return typed::ReadableRows<OpenExecSessionRow>(*db_, ctx, Sql("ListOpenExecSessions"));
}

base::Status ExecSessionQueries::InsertExecSession(const base::Context& ctx, std::string_view id,
                                                   std::string_view profile, std::string_view projectRoot) {
  return typed::Exec(*db_, ctx, Sql("InsertExecSession"), id, profile, projectRoot);
}

base::Status ExecSessionQueries::EndExecSession(const base::Context& ctx, std::string_view id) {
  return typed::Exec(*db_, ctx, Sql("EndExecSession"), id);
}

base::Result<std::vector<std::string>> ExecSessionQueries::ListRecordedProjectRoots(const base::Context& ctx) {
  return typed::Many<std::string>(*db_, ctx, Sql("ListRecordedProjectRoots"));
}

}  // namespace corvd::db
