#pragma once
// The binding of a project folder to a ruleset, as its pointer file stated it when loaded.
// Its members keep their own names: the pointer routes answer with a shape of their own.
#include <cstdint>
#include <optional>
#include <string>

namespace corvd::db {

struct ProjectRulesetBinding {
  std::string ID;
  std::string Path;
  std::string RulesetID;
  std::string RulesetName;
  int64_t Required = 0;
  std::optional<std::string> RulesetVersion;  // absent when the pointer file names none
  std::string VersionPolicy;                  // "strict" or "flexible"
  std::string LoadedAt;                       // RFC 3339, local time with its offset
};

struct UpsertProjectBindingParams {
  std::string id;
  std::string path;
  std::string ruleset_id;
  std::string ruleset_name;
  int64_t required = 0;
  std::optional<std::string> ruleset_version;
  std::string version_policy;
  std::string loaded_at;
};

}  // namespace corvd::db
