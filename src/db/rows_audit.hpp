#pragma once
// Row and parameter types of the audit log: the append-only record of every decision about a
// tool call. Members are named after the columns, which are also their JSON keys.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "db/types.hpp"

namespace corvd::db {

struct AuditLog {
  std::string id;
  std::string server_id;
  std::string tool_name;
  NullString arguments;
  std::string decision;
  NullString deny_reason;
  std::string access_mode;
  NullString session_id;
  NullString agent_pwd;
  std::string created_at;
  NullString org_subdomain;  // not read by ListAuditEntries: stays absent there
};
BOOST_DESCRIBE_STRUCT(AuditLog, (),
                      (id, server_id, tool_name, arguments, decision, deny_reason, access_mode, session_id, agent_pwd,
                       created_at, org_subdomain))

struct AuditLogFiltered {
  std::string id;
  std::string server_id;
  std::string tool_name;
  NullString arguments;
  std::string decision;
  NullString deny_reason;
  NullString org_subdomain;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(AuditLogFiltered, (),
                      (id, server_id, tool_name, arguments, decision, deny_reason, org_subdomain, created_at))

struct GetAuditSummaryRow {
  int64_t total_calls = 0;
  NullFloat64 blocked_calls;  // absent when the window holds no row
};
BOOST_DESCRIBE_STRUCT(GetAuditSummaryRow, (), (total_calls, blocked_calls))

struct GetMostActiveServerRow {
  std::string server_id;
  int64_t call_count = 0;
};
BOOST_DESCRIBE_STRUCT(GetMostActiveServerRow, (), (server_id, call_count))

struct GetTopDeniedToolsRow {
  std::string tool_name;
  int64_t deny_count = 0;
};
BOOST_DESCRIBE_STRUCT(GetTopDeniedToolsRow, (), (tool_name, deny_count))

// One audit row as written. created_at is left to the store; prev_hash is the chain link the
// caller computed and is stored unchanged.
struct InsertAuditEntryParams {
  std::string id;
  std::string server_id;
  std::string tool_name;
  NullString arguments;
  std::string decision;
  NullString deny_reason;
  std::string access_mode;
  NullString session_id;
  NullString agent_pwd;
  NullString org_subdomain;
  NullString scanner_action;
  NullString sensitive_patterns;
  std::string direction;
  std::string prev_hash;
  NullString zaza_token;
  NullString exec_session_id;
  NullString llm_tool_use_id;
  int64_t correlation_mismatch = 0;
};
BOOST_DESCRIBE_STRUCT(InsertAuditEntryParams, (),
                      (id, server_id, tool_name, arguments, decision, deny_reason, access_mode, session_id, agent_pwd,
                       org_subdomain, scanner_action, sensitive_patterns, direction, prev_hash, zaza_token,
                       exec_session_id, llm_tool_use_id, correlation_mismatch))

// The activity feed's filters; an empty text switches its filter off.
struct ListAuditEntriesFilteredParams {
  std::string server_id;
  std::string decision;
  std::string org_subdomain;
  std::string before;  // rows strictly earlier than this time (to the millisecond)
  int64_t limit = 0;
};

// The members of a row that its successor's chain link hashes (NULL arguments read as "").
struct AuditChainTailRow {
  std::string id;
  std::string server_id;
  std::string tool_name;
  std::string arguments;
  std::string decision;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(AuditChainTailRow, (), (id, server_id, tool_name, arguments, decision, created_at))

// A row as the chain check walks it: its position, hashed members and stored link.
struct AuditChainRow {
  int64_t rowid = 0;
  std::string id;
  std::string server_id;
  std::string tool_name;
  std::string arguments;
  std::string decision;
  std::string created_at;
  std::string prev_hash;
};
BOOST_DESCRIBE_STRUCT(AuditChainRow, (), (rowid, id, server_id, tool_name, arguments, decision, created_at, prev_hash))

}  // namespace corvd::db
