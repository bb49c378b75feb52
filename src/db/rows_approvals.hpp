#pragma once
// Row type of the pending approvals: every event that waits, or waited, for a person's
// decision. Not the interception engine's type of the same name.
#include <boost/describe.hpp>
#include <string>

#include "db/types.hpp"

namespace corvd::db {

struct PendingApproval {
  std::string ref;
  std::string server_id;
  std::string tool_name;
  NullString arguments;
  std::string ruleset_id;
  std::string client_id;
  std::string event_type;  // "outbound_call", "inbound_tool_change" or "scanner_detection"
  std::string status;      // "pending" until the first decision
  std::string created_at;
  std::string expires_at;
  NullString decided_at;
};
BOOST_DESCRIBE_STRUCT(PendingApproval, (),
                      (ref, server_id, tool_name, arguments, ruleset_id, client_id, event_type, status, created_at,
                       expires_at, decided_at))

}  // namespace corvd::db
