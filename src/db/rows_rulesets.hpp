#pragma once
// Row types of rulesets, per-ruleset server access modes, tool modes and client default
// rulesets; also what hangs off a ruleset: native-tool path filters and credential bindings.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "db/types.hpp"

namespace corvd::db {

// Column order of every statement that returns a whole ruleset.
struct Ruleset {
  std::string id;
  std::string name;
  int64_t is_default = 0;
  std::string created_at;
  std::string updated_at;
  std::string source;
  NullString migrated_from;
  NullString token_optimizer_policy_id;
};
BOOST_DESCRIBE_STRUCT(Ruleset, (),
                      (id, name, is_default, created_at, updated_at, source, migrated_from, token_optimizer_policy_id))

struct RulesetServerMode {
  std::string id;
  std::string ruleset_id;
  std::string server_id;
  std::string access_mode;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(RulesetServerMode, (), (id, ruleset_id, server_id, access_mode, updated_at))

// A server access mode of one ruleset with its server's name (ListRulesetServerModesByRuleset).
struct ListProfileServerModesByProfileRow {
  std::string id;
  std::string ruleset_id;
  std::string server_id;
  std::string access_mode;
  std::string updated_at;
  std::string server_name;
};
BOOST_DESCRIBE_STRUCT(ListProfileServerModesByProfileRow, (),
                      (id, ruleset_id, server_id, access_mode, updated_at, server_name))

struct RulesetToolOverride {
  std::string id;
  std::string ruleset_id;
  std::string server_id;
  std::string tool_name;  // empty: the mode of the whole server
  std::string mode;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(RulesetToolOverride, (), (id, ruleset_id, server_id, tool_name, mode, updated_at))

struct ClientDefaultRuleset {
  std::string client;
  std::string ruleset_id;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ClientDefaultRuleset, (), (client, ruleset_id, updated_at))

struct ListServerAccessModesRow {
  std::string id;
  std::string access_mode;
};
BOOST_DESCRIBE_STRUCT(ListServerAccessModesRow, (), (id, access_mode))

// The servers that rulesets reach (also the servers of a project's rulesets).
struct ListProjectRulesetServersRow {
  std::string id;
  std::string name;
  std::string route_status;
};
BOOST_DESCRIBE_STRUCT(ListProjectRulesetServersRow, (), (id, name, route_status))

// A project folder whose bound rulesets give the server a mode.
struct ServerProjectPathRow {
  std::string server_id;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(ServerProjectPathRow, (), (server_id, path))

struct ListRulesetServersRow {
  std::string id;
  std::string name;
  std::string route_status;
  std::string transport;
};
BOOST_DESCRIBE_STRUCT(ListRulesetServersRow, (), (id, name, route_status, transport))

// A server of a ruleset with what the setup wizard shows of it.
struct RulesetWizardServerRow {
  std::string id;
  std::string name;
  std::string route_status;
  std::string install_command;  // "" when none
};
BOOST_DESCRIBE_STRUCT(RulesetWizardServerRow, (), (id, name, route_status, install_command))

struct NativePathFilter {
  std::string id;
  std::string ruleset_id;
  std::string path;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(NativePathFilter, (), (id, ruleset_id, path, created_at))

struct CredentialBindingRow {
  std::string id;
  std::string server_id;
  NullString ruleset_id;  // null: the binding applies under every ruleset
  std::string env_var;
  std::string secret_ref;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(CredentialBindingRow, (),
                      (id, server_id, ruleset_id, env_var, secret_ref, created_at, updated_at))

}  // namespace corvd::db
