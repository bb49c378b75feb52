/*
 * Picks a ruleset id for a session from state held in memory under mu_, with the marker files as a
 * further source. Resolve asks bindings, then project paths, then markers, then the client
 * default, and ends at the global default. The setters keep both path lists sorted longest first,
 * which the match functions rely on to stop at the first hit. Each step takes the shared lock for
 * itself, so no helper may be called with mu_ already held.
 */
#include "policy/resolver.hpp"

#include <algorithm>
#include <mutex>

namespace corvd::policy {

// The character after the prefix must be a slash, so that sibling folders do not match: "/a/b"
// covers "/a/b/c", where index 4 is '/', but not "/a/bc", where it is 'c'.
bool PathCovers(std::string_view stored, std::string_view workDir) {
  if (stored.empty()) return false;
  if (workDir == stored) return true;
  return workDir.size() > stored.size() && workDir.starts_with(stored) && workDir[stored.size()] == '/';
}

void RulesetResolver::AddBinding(std::string_view id, std::string_view path, std::string_view rulesetId,
                                 bool required) {
  std::unique_lock lk(mu_);
  auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const auto& b) { return b.id == id; });
  if (it != bindings_.end()) {
    it->path = path;
    it->rulesetID = rulesetId;
    it->required = required;
  } else {
    bindings_.push_back({std::string(id), std::string(path), std::string(rulesetId), required});
  }
  // Needed after an update too, since the new path may have another length. The sort is stable, so
  // paths of equal length keep their order.
  sortByPathLength(bindings_);
}

void RulesetResolver::RemoveBinding(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const auto& b) { return b.id == id; });
  // Erasing keeps the remaining entries in order, so no new sort is needed.
  if (it != bindings_.end()) bindings_.erase(it);
}

void RulesetResolver::UpdateRuleset(std::string_view rulesetId, std::string_view name) {
  std::unique_lock lk(mu_);
  // The map is keyed by name, so a rename has to remove the old key by searching the values;
  // otherwise both names would resolve. If another ruleset held the new name, the insert below
  // takes it over.
  std::erase_if(rulesetsByName_, [&](const auto& entry) { return entry.second == rulesetId; });
  rulesetsByName_.insert_or_assign(std::string(name), std::string(rulesetId));
}

// Only the name goes. Bindings that refer to the id stay, and a required one makes matchBinding
// answer kRequiredMissing from then on.
void RulesetResolver::RemoveRuleset(std::string_view rulesetId) {
  std::unique_lock lk(mu_);
  std::erase_if(rulesetsByName_, [&](const auto& entry) { return entry.second == rulesetId; });
}

void RulesetResolver::SetClientDefault(std::string_view clientId, std::string_view rulesetId) {
  std::unique_lock lk(mu_);
  clientDefaults_.insert_or_assign(std::string(clientId), std::string(rulesetId));
}

void RulesetResolver::RemoveClientDefault(std::string_view clientId) {
  std::unique_lock lk(mu_);
  if (auto it = clientDefaults_.find(clientId); it != clientDefaults_.end()) clientDefaults_.erase(it);
}

void RulesetResolver::AddProjectPath(std::string_view id, std::string_view path, std::string_view defaultRulesetId) {
  std::unique_lock lk(mu_);
  auto it = std::find_if(projectPaths_.begin(), projectPaths_.end(), [&](const auto& p) { return p.id == id; });
  if (it != projectPaths_.end()) {
    it->path = path;
    it->defaultRulesetID = defaultRulesetId;
  } else {
    projectPaths_.push_back({std::string(id), std::string(path), std::string(defaultRulesetId)});
  }
  sortByPathLength(projectPaths_);
}

// The path is unchanged, so the order holds without sorting. An unknown id changes nothing.
void RulesetResolver::UpdateProjectPathRuleset(std::string_view id, std::string_view rulesetId) {
  std::unique_lock lk(mu_);
  for (auto& p : projectPaths_) {
    if (p.id == id) {
      p.defaultRulesetID = rulesetId;
      return;
    }
  }
}

void RulesetResolver::RemoveProjectPath(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = std::find_if(projectPaths_.begin(), projectPaths_.end(), [&](const auto& p) { return p.id == id; });
  if (it != projectPaths_.end()) projectPaths_.erase(it);
}

bool RulesetResolver::CheckAndMarkDetected(std::string_view workDir) {
  std::unique_lock lk(mu_);
  // Test and insert are one step under the exclusive lock, so of two sessions arriving together in
  // a new folder just one gets true.
  return detectedPaths_.emplace(workDir).second;
}

std::string RulesetResolver::GlobalDefault() const {
  std::shared_lock lk(mu_);
  return globalDefault_;
}

std::string RulesetResolver::lookupName(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = rulesetsByName_.find(name);
  return it == rulesetsByName_.end() ? std::string() : it->second;
}

std::optional<std::string> RulesetResolver::matchBinding(std::string_view workDir) const {
  std::shared_lock lk(mu_);
  for (const auto& b : bindings_) {
    if (!PathCovers(b.path, workDir)) continue;
    if (b.required) {
      // Looks through the values because the map leads from name to id. A required binding with an
      // empty id also ends as missing unless some name maps to it; one that is not required
      // returns its id unchecked.
      bool known = std::any_of(rulesetsByName_.begin(), rulesetsByName_.end(),
                               [&](const auto& entry) { return entry.second == b.rulesetID; });
      if (!known) return std::string(kRequiredMissing);
    }
    return b.rulesetID;
  }
  return std::nullopt;
}

std::optional<std::string> RulesetResolver::matchProjectPath(std::string_view workDir) const {
  std::shared_lock lk(mu_);
  for (const auto& p : projectPaths_)
    if (PathCovers(p.path, workDir)) return p.defaultRulesetID;
  return std::nullopt;
}

std::string RulesetResolver::Resolve(std::string_view workDir, std::string_view clientId) const {
  if (!workDir.empty()) {
    // The first (deepest) binding decides; one without a ruleset lets resolution go on.
    if (auto bound = matchBinding(workDir); bound && !bound->empty()) return *bound;
    // A matched project answers its default even when it has none.
    if (auto project = matchProjectPath(workDir)) return *project;
    if (auto marked = walkForRuleset(workDir); !marked.empty()) return marked;
  }
  // Taken only after the marker walk, which reads files and locks mu_ itself through lookupName.
  std::shared_lock lk(mu_);
  if (!clientId.empty()) {
    // An empty client default counts as none and falls through to the global one.
    if (auto it = clientDefaults_.find(clientId); it != clientDefaults_.end() && !it->second.empty()) return it->second;
  }
  return globalDefault_;
}

}  // namespace corvd::policy
