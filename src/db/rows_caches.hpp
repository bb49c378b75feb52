#pragma once
// Row types of the token optimizer's caches: full tool lists per server, the whole text of
// cut tool results, and cached tool results by key.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace corvd::db {

struct ToolSchemaCacheRow {
  std::string id;
  std::string server_id;
  std::string schema_hash;
  std::string full_json;
  int64_t tool_count = 0;
  std::string cached_at;
  std::string expires_at;  // RFC 3339 with the writer's zone offset
};
BOOST_DESCRIBE_STRUCT(ToolSchemaCacheRow, (),
                      (id, server_id, schema_hash, full_json, tool_count, cached_at, expires_at))

struct ResponseOverflowRow {
  std::string id;
  std::string server_id;
  std::string tool_name;
  std::string full_json;
  int64_t page_size_bytes = 0;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(ResponseOverflowRow, (), (id, server_id, tool_name, full_json, page_size_bytes, created_at))

struct ToolResultCacheRow {
  std::string id;
  std::string server_id;
  std::string cache_key;
  std::string result_json;
  std::string expires_at;
};
BOOST_DESCRIBE_STRUCT(ToolResultCacheRow, (), (id, server_id, cache_key, result_json, expires_at))

}  // namespace corvd::db
