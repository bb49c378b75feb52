/*
 * Resolves the project and shadow roots into one scope, from which the other functions decide
 * whether a target lies outside the project and where its staged copy belongs.
 */
#include "mcptools/write_target.hpp"

#include "mcptools/paths.hpp"

namespace corvd::mcptools {

namespace {

std::string ResolvedOrEmpty(std::string_view path) {
  if (path.empty()) return {};
  auto r = ResolveGiven(path);
  return r ? *r : std::string();
}

}  // namespace

WriteScope ResolveScope(std::string_view projectRoot, std::string_view shadowRoot) {
  WriteScope s{ResolvedOrEmpty(projectRoot), ResolvedOrEmpty(shadowRoot)};
  // A project root that cannot be resolved still bounds the project: compare with it as given.
  if (s.projectRoot.empty() && !projectRoot.empty()) s.projectRoot = std::string(projectRoot);
  return s;
}

bool OutsideProject(const WriteScope& scope, std::string_view target) {
  return !scope.projectRoot.empty() && !Within(scope.projectRoot, target);
}

// With project root "/p" and shadow root "/s", the target "/p/a/b" gives root "/s" and relative
// path "a/b".
std::optional<Below> StagedCopy(const WriteScope& scope, std::string_view target) {
  if (scope.projectRoot.empty() || scope.shadowRoot.empty() || !Within(scope.projectRoot, target)) return std::nullopt;
  return Below{scope.shadowRoot, RelativeBelow(scope.projectRoot, target)};
}

}  // namespace corvd::mcptools
