// The list of a session's rules, in the order they apply: each may rely on those above it.
#include <algorithm>

#include "base/real_path.hpp"
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

namespace {

// The rules hand results on through one RuleState. WritableRootsRule reads s.projects, for
// instance, which SessionConfinement does not fill itself, so it has to come after the real paths
// rule.
constexpr Rule kRules[] = {
    {"real paths", RealPathsRule},
    {"writable roots", WritableRootsRule},
    {"agent state folders", AgentStateRule},
    {"inventory", InventoryRule},
    {"git folders", GitFoldersRule},
    {"linked files", LinkedFilesRule},
    {"obeyed files", ObeyedFilesRule},
    {"git configuration", GitConfigRule},
    {"governance files", GovernanceRule},
    {"client files", ClientFilesRule},
    {"home folder", HomeFolderRule},
    {"home layer", HomeLayerRule},
    {"caches", CachesRule},
    {"settled read-only lists", SettleReadOnlyRule},
    {"pins", PinsRule},
    {"sockets", SocketsRule},
    {"reachable", ReachableRule},
};

}  // namespace

// With no roots the answer is false.
bool UnderAny(const std::string& path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return base::PathUnder(path, r); });
}

// Sorting comes first because unique drops only equal neighbours: b, a, b becomes a, b. The order
// of insertion is lost.
void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

Confinement SessionConfinement(const SessionPaths& p) {
  RuleState s;
  s.p = p;
  // Each rule changes s in place, and what has gathered in s.c at the end is the result.
  for (const auto& rule : kRules) rule.apply(s);
  return std::move(s.c);
}

}  // namespace corvd::sandbox
