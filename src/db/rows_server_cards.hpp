#pragma once
// Row types of the dashboard's server card: figures gathered across the audit log, the
// pending approvals, the rulesets' tool modes and the project paths.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace corvd::db {

struct GetServerStatsRow {
  int64_t calls_today = 0;        // audit rows since today's UTC midnight
  int64_t pending_approvals = 0;  // approvals still waiting
  std::string last_activity;      // newest audit created_at, empty when none
};
BOOST_DESCRIBE_STRUCT(GetServerStatsRow, (), (calls_today, pending_approvals, last_activity))

struct GetServerRulesetRefsRow {
  std::string id;
  std::string name;
  int64_t is_default = 0;
};
BOOST_DESCRIBE_STRUCT(GetServerRulesetRefsRow, (), (id, name, is_default))

struct GetServerProjectsRow {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(GetServerProjectsRow, (), (path))

}  // namespace corvd::db
