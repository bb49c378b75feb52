// The folders on the way to what is read-only are mounted on themselves, so the protected files
// stay where the clients and git look for them: a mount cannot be renamed or removed. Below a
// writable folder every folder on the way is pinned, since renaming one would move the protected
// file away and let the agent put its own in its place. A writable folder is a mount already; a
// folder read-only as a whole holds nothing that needs pinning.
#include "base/files.hpp"
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void PinsRule(RuleState& s) {
  Confinement& c = s.c;
  std::vector<std::string> roots = c.writable;
  roots.insert(roots.end(), {s.p.home, s.p.projectRoot, s.p.gitRoot});
  auto pin = [&](const std::string& folder) {
    if (std::find(roots.begin(), roots.end(), folder) == roots.end() &&
        std::find(c.pinnedFolders.begin(), c.pinnedFolders.end(), folder) == c.pinnedFolders.end())
      c.pinnedFolders.push_back(folder);
  };
  auto pinWayTo = [&](const std::string& f) {
    std::string folder = base::Dir(f);
    pin(folder);
    for (std::string up = base::Dir(folder);
         up != folder && UnderAny(up, c.writable) && std::find(roots.begin(), roots.end(), up) == roots.end();
         folder = up, up = base::Dir(up))
      pin(up);
  };
  for (const auto* list : {&c.readOnlyFiles, &c.readOnlyFolders, &c.privateFolders, &c.gitFolders})
    for (const auto& f : *list) pinWayTo(f);
  std::erase_if(c.pinnedFolders, [&](const auto& f) {
    return std::any_of(s.covered.begin(), s.covered.end(),
                       [&](const auto& d) { return f != d && base::PathUnder(f, d); });
  });
  std::sort(c.pinnedFolders.begin(), c.pinnedFolders.end());
}

}  // namespace corvd::sandbox
