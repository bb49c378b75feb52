#pragma once
// Row types of projects (the AI clients' working folders) and the rulesets attached to them.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "db/rows_rulesets.hpp"  // ListProjectRulesetServersRow

namespace corvd::db {

struct ProjectPath {
  std::string id;
  std::string path;  // "" is the global default project
  std::string ruleset_id;
  std::string status;  // "draft", "active" or "rejected"
  std::string last_seen_at;
  std::string created_at;
  std::string detected_by_client;     // "" when never recorded
  std::string detected_by_server_id;  // "" when never recorded
};
BOOST_DESCRIBE_STRUCT(ProjectPath, (),
                      (id, path, ruleset_id, status, last_seen_at, created_at, detected_by_client,
                       detected_by_server_id))

struct ProjectRuleset {
  std::string id;
  std::string project_path_id;
  std::string ruleset_id;
  int64_t is_default = 0;
  std::string added_at;
};
BOOST_DESCRIBE_STRUCT(ProjectRuleset, (), (id, project_path_id, ruleset_id, is_default, added_at))

// A project path with the ruleset of its default attachment (empty without one).
struct ProjectPathDefaultRow {
  std::string id;
  std::string path;
  std::string default_ruleset_id;
};
BOOST_DESCRIBE_STRUCT(ProjectPathDefaultRow, (), (id, path, default_ruleset_id))

}  // namespace corvd::db
