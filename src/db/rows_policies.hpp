/*
 * Two shapes of one policy: the row that is read and the record that is written. The row is
 * registered with Boost.Describe and starts its integers at zero; the record is not registered and
 * starts with usable limits. A new setting has to go into both structs and into the row's macro
 * list. Insert and update share one record type through aliases, so overloads cannot tell them
 * apart.
 */
#pragma once
// Row and parameter types of the token optimizer policies.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace corvd::db {

// A token optimizer policy: the table's 19 columns in table order.
struct TokenOptimizerPolicyRow {
  std::string id;
  std::string name;
  int64_t is_builtin = 0;
  int64_t schema_cache_enabled = 0;
  // The zeros are only a starting state; the working defaults, such as 3600 here, stand in the
  // parameter record.
  int64_t schema_cache_ttl_seconds = 0;
  int64_t lazy_loading_enabled = 0;
  int64_t lazy_tool_threshold = 0;
  int64_t session_dedup_enabled = 0;
  int64_t budget_enabled = 0;
  int64_t budget_tokens = 0;
  int64_t null_strip_enabled = 0;
  int64_t null_strip_threshold_tokens = 0;
  int64_t desc_limit_enabled = 0;
  int64_t desc_limit_chars = 0;
  int64_t result_cache_enabled = 0;
  int64_t result_cache_ttl_seconds = 0;
  int64_t toon_enabled = 0;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(TokenOptimizerPolicyRow, (),
                      (id, name, is_builtin, schema_cache_enabled, schema_cache_ttl_seconds, lazy_loading_enabled,
                       lazy_tool_threshold, session_dedup_enabled, budget_enabled, budget_tokens, null_strip_enabled,
                       null_strip_threshold_tokens, desc_limit_enabled, desc_limit_chars, result_cache_enabled,
                       result_cache_ttl_seconds, toon_enabled, created_at, updated_at))

// The record of InsertTokenOptimizerPolicy and UpdateTokenOptimizerPolicy (no is_builtin).
struct TokenOptimizerPolicyParams {
  std::string id;
  std::string name;
  // The switches start at 0 but their limits do not: setting only budget_enabled to 1 gives a
  // budget of 8000 tokens.
  int64_t schema_cache_enabled = 0;
  int64_t schema_cache_ttl_seconds = 3600;
  int64_t lazy_loading_enabled = 0;
  int64_t lazy_tool_threshold = 20;
  int64_t session_dedup_enabled = 0;
  int64_t budget_enabled = 0;
  int64_t budget_tokens = 8000;
  int64_t null_strip_enabled = 0;
  int64_t null_strip_threshold_tokens = 1000;
  int64_t desc_limit_enabled = 0;
  int64_t desc_limit_chars = 200;
  int64_t result_cache_enabled = 0;
  // 300 seconds is five minutes, against one hour for the schema cache.
  int64_t result_cache_ttl_seconds = 300;
  int64_t toon_enabled = 0;
};
using InsertTokenOptimizerPolicyParams = TokenOptimizerPolicyParams;
using UpdateTokenOptimizerPolicyParams = TokenOptimizerPolicyParams;

}  // namespace corvd::db
