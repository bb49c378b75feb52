#pragma once
// Agent exec sessions (queries/exec_sessions.sql).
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

// A session that has not ended, as the gateway reloads it at start.
struct OpenExecSessionRow {
  std::string id;
  std::string profile;
  std::string project_root;
  NullString ruleset_id;
  std::string registered_at;
};
BOOST_DESCRIBE_STRUCT(OpenExecSessionRow, (), (id, profile, project_root, ruleset_id, registered_at))

class ExecSessionQueries {
 public:
  explicit ExecSessionQueries(DBTX& db) : db_(&db) {}

  // Sessions without an end time; a row that does not read is reported, not returned.
  base::Result<typed::Readable<OpenExecSessionRow>> ListOpenExecSessions(const base::Context& ctx);
  // A new open session; an existing row of that id is left as it is.
  base::Status InsertExecSession(const base::Context& ctx, std::string_view id, std::string_view profile,
                                 std::string_view projectRoot);
  // Stamps the session's end time (now, UTC with milliseconds).
  base::Status EndExecSession(const base::Context& ctx, std::string_view id);
  // The project folders on record: those of every exec session, and the active project paths.
  base::Result<std::vector<std::string>> ListRecordedProjectRoots(const base::Context& ctx);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
