#pragma once
// Row and parameter types of the tool integrity pins: the definition of every tool of every
// server with its review status and, after a change, the last reviewed definition.
#include <boost/describe.hpp>
#include <string>

#include "db/types.hpp"

namespace corvd::db {

struct ToolIntegrity {
  std::string id;
  std::string server_id;
  std::string tool_name;
  std::string hash;
  NullString prev_hash;  // the last approved or rejected definition, once it changed
  NullString prev_description;
  NullString prev_schema;
  std::string current_description;
  std::string current_schema;
  std::string status;  // "approved", "pending", "changed" or "rejected"
  NullString approved_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ToolIntegrity, (),
                      (id, server_id, tool_name, hash, prev_hash, prev_description, prev_schema, current_description,
                       current_schema, status, approved_at, updated_at))

struct LoadAllIntegrityStatusRow {
  std::string server_id;
  std::string tool_name;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(LoadAllIntegrityStatusRow, (), (server_id, tool_name, status))

// Every column but updated_at. On a conflict only hash and the current definition are taken;
// status and approved_at apply to a new row alone.
struct UpsertToolIntegrityParams {
  std::string id;
  std::string server_id;
  std::string tool_name;
  std::string hash;
  NullString prev_hash;
  NullString prev_description;
  NullString prev_schema;
  std::string current_description;
  std::string current_schema;
  std::string status;
  NullString approved_at;
};
BOOST_DESCRIBE_STRUCT(UpsertToolIntegrityParams, (),
                      (id, server_id, tool_name, hash, prev_hash, prev_description, prev_schema, current_description,
                       current_schema, status, approved_at))

}  // namespace corvd::db
