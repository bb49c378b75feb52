#pragma once
// The statement texts of src/db/queries/*.sql, compiled into the program. Each statement begins
// with its header line "-- name: <Name> :one|:many|:exec", which stays part of the text that
// SQLite receives.
#include <string_view>
#include <vector>

namespace corvd::db {

struct StatementInfo {
  std::string_view name;
  std::string_view kind;  // ":one", ":many" or ":exec"
  std::string_view text;  // from the header line to the end of the statement
  std::string_view file;
};

// Every statement of the query files, in file and text order.
const std::vector<StatementInfo>& AllStatements();

// The text of the named statement. A name that no query file declares is a programming error:
// the process stops with a message naming it.
std::string_view Sql(std::string_view name);

// Splits one query file into its statements (exposed for tests).
std::vector<StatementInfo> ParseQueryFile(std::string_view file, std::string_view data);

}  // namespace corvd::db
