#pragma once
// RulesetResolver: chooses the ruleset that governs an agent session from its working folder
// and its client. It mirrors ruleset names, the default ruleset, client defaults, project paths
// and project bindings from the store, and reads the project marker .corvd/ruleset from the
// file system. The REST handlers and the gateway keep project paths and bindings in step
// through the setters, and so do ruleset names and client defaults; the global default is read
// at start-up only.
#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "policy/string_map.hpp"

namespace corvd::policy {

// What Resolve answers for a folder whose required binding names a ruleset it does not know;
// the gateway refuses the session on it.
inline constexpr std::string_view kRequiredMissing = "__required_missing__";

class RulesetResolver {
 public:
  RulesetResolver() = default;
  RulesetResolver(const RulesetResolver&) = delete;
  RulesetResolver& operator=(const RulesetResolver&) = delete;

  // Rulesets, client defaults and project paths with their default rulesets.
  base::Status LoadFromDB(const base::Context& ctx, db::DBTX& pool);
  // Every project ruleset binding.
  base::Status LoadBindingsFromDB(const base::Context& ctx, db::DBTX& pool);

  // Replaces the binding with the same id, or adds one.
  void AddBinding(std::string_view id, std::string_view path, std::string_view rulesetId, bool required);
  void RemoveBinding(std::string_view id);

  // The ruleset id for a working folder and client id (possibly empty).
  std::string Resolve(std::string_view workDir, std::string_view clientId) const;

  // The ruleset's current name; a name it had before no longer resolves.
  void UpdateRuleset(std::string_view rulesetId, std::string_view name);
  // Forgets the ruleset's name.
  void RemoveRuleset(std::string_view rulesetId);
  // The default ruleset of one client, used after bindings, projects and markers.
  void SetClientDefault(std::string_view clientId, std::string_view rulesetId);
  void RemoveClientDefault(std::string_view clientId);

  void AddProjectPath(std::string_view id, std::string_view path, std::string_view defaultRulesetId);
  void UpdateProjectPathRuleset(std::string_view id, std::string_view rulesetId);
  void RemoveProjectPath(std::string_view id);

  // True the first time a folder is seen by this process.
  bool CheckAndMarkDetected(std::string_view workDir);
  std::string GlobalDefault() const;

  // The steps of Resolve, apart for testing. matchBinding answers nullopt when no binding
  // matches; an empty answer means a matching binding without a ruleset.
  std::optional<std::string> matchBinding(std::string_view workDir) const;
  // nullopt when no project matches; a matched project may answer an empty id.
  std::optional<std::string> matchProjectPath(std::string_view workDir) const;
  std::string walkForRuleset(std::string_view workDir) const;

 private:
  struct ProjectPathEntry {
    std::string id;
    std::string path;
    std::string defaultRulesetID;
  };
  struct BindingEntry {
    std::string id;
    std::string path;
    std::string rulesetID;
    bool required = false;
  };

  // The ruleset id of a known name (empty when unknown), under the read lock.
  std::string lookupName(std::string_view name) const;
  // Longest path first, so the first match is the deepest enclosing folder.
  static void sortByPathLength(auto& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.path.size() > b.path.size(); });
  }

  mutable std::shared_mutex mu_;
  StringMap<std::string> rulesetsByName_;
  StringMap<std::string> clientDefaults_;
  std::string globalDefault_;
  std::vector<ProjectPathEntry> projectPaths_;  // longest path first
  StringSet detectedPaths_;
  std::vector<BindingEntry> bindings_;  // longest path first
};

// True when the stored path P covers the folder W: W equals P or begins with P and "/".
// Byte for byte; an empty P never matches.
bool PathCovers(std::string_view stored, std::string_view workDir);

// The folder cleaned lexically ("a//b/../c/" -> "a/c"), as the marker walk reads it.
std::string CleanPath(std::string_view path);

}  // namespace corvd::policy
