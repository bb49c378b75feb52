#pragma once
// Row and parameter types of the catalogue cache of installable servers.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "db/types.hpp"

namespace corvd::db {

// Every statement that returns entries selects these nineteen columns in this order.
struct RegistryCacheEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  int64_t is_latest = 0;
  NullString published_at;
  NullString updated_at_reg;
  NullString packages_json;
  std::string cached_at;
  std::string icon_url;
  int64_t use_count = 0;  // the weekly visitor count, as the merge writes it
  std::string source_url;
  std::string remotes_json;  // "" and "[]" both mean no remote endpoints
  std::string env_vars_json;
  int64_t visitors_week = 0;
  int64_t visitors_4week = 0;
  int64_t visitors_total = 0;
  int64_t is_official = 0;
  std::string category;  // "" until classified
};
BOOST_DESCRIBE_STRUCT(RegistryCacheEntry, (),
                      (id, name, description, version, is_latest, published_at, updated_at_reg, packages_json,
                       cached_at, icon_url, use_count, source_url, remotes_json, env_vars_json, visitors_week,
                       visitors_4week, visitors_total, is_official, category))

// What a listing needs to filter, merge and cut entries before their full rows are read.
struct RegistryListKey {
  int64_t rowid = 0;
  std::string id;
  int64_t use_count = 0;
  int64_t listed = 0;  // 1 when the entry has packages or a source
};
BOOST_DESCRIBE_STRUCT(RegistryListKey, (), (rowid, id, use_count, listed))

struct UncategorizedEntry {
  std::string id;
  std::string name;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(UncategorizedEntry, (), (id, name, description))

// One catalogue entry to merge; use_count is written from visitors_week.
struct UpsertV1EntryParams {
  std::string id;
  std::string name;
  std::string description;
  std::string version;  // "" keeps the stored version
  int64_t is_latest = 1;
  NullString published_at;    // null keeps the stored value
  NullString updated_at_reg;  // null keeps the stored value
  NullString packages_json;   // null or "" keeps the stored value
  std::string icon_url;       // "" keeps the stored value (likewise the three below and category)
  std::string source_url;
  std::string remotes_json;
  std::string env_vars_json;
  int64_t visitors_week = 0;
  int64_t visitors_4week = 0;
  int64_t visitors_total = 0;
  int64_t is_official = 0;
  std::string category;
};

// A decoded page cursor: the last row's sort value and its id.
struct RegistryCursor {
  std::string sortValue;
  std::string tiebreak;
};

}  // namespace corvd::db
