/*
 * Two value structs, each registered with Boost.Describe so generic code can reach the members by
 * name. They hold text, nullable text and one integer, and check nothing themselves.
 */
#pragma once
// Rows of the guard's receipts and access requests (queries/guard_zaza.sql).
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "db/types.hpp"

namespace corvd::db {

struct ZAZAReceiptRow {
  std::string receipt_id;
  std::string session_id;
  std::string prev_hash;
  std::string timestamp;
  std::string caller;
  std::string caller_tier;
  // The initializer matters: without it a default-constructed row would hold an indeterminate
  // integer.
  int64_t agent_depth = 0;
  std::string tool;
  std::string arguments_hash;
  std::string decision;
  std::string decided_by;
  // Nullable, while decided_by above is plain text: only Valid tells a NULL time from an empty
  // one.
  NullString decided_at;
  NullString approval_token_id;
  std::string signature;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(ZAZAReceiptRow, (),
                      (receipt_id, session_id, prev_hash, timestamp, caller, caller_tier, agent_depth, tool,
                       arguments_hash, decision, decided_by, decided_at, approval_token_id, signature, created_at))

struct GuardAccessRequestRow {
  std::string id;
  std::string requester_sub;
  std::string requester_iss;
  std::string requester_email;
  std::string requested_tools;
  std::string message;
  std::string status;
  std::string decided_by;
  // As in the receipt, the time can be NULL but decided_by cannot express it.
  NullString decided_at;
  NullString approved_ruleset_id;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(GuardAccessRequestRow, (),
                      (id, requester_sub, requester_iss, requester_email, requested_tools, message, status, decided_by,
                       decided_at, approved_ruleset_id, created_at))

}  // namespace corvd::db
