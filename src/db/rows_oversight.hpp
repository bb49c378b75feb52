#pragma once
// Row types of the oversight reads: server names for the monitors, stale servers for the
// attention lists, and the security monitor's incidents.
#include <boost/describe.hpp>
#include <string>

namespace corvd::db {

struct ServerName {
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(ServerName, (), (id, name))

// One audit row of the security monitor; deny_reason, scanner_action and sensitive_patterns
// read as empty text when the column is NULL.
struct SecurityIncidentRow {
  std::string id;
  std::string server_id;
  std::string tool_name;
  std::string decision;
  std::string deny_reason;
  std::string scanner_action;
  std::string sensitive_patterns;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(SecurityIncidentRow, (),
                      (id, server_id, tool_name, decision, deny_reason, scanner_action, sensitive_patterns, created_at))

}  // namespace corvd::db
