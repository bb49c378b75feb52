// What the writable folders hold at the start (inventory.hpp), walked once: the git rules and the
// governance rule read it, and the session's end sets aside what was made beside it.
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void InventoryRule(RuleState& s) {
  std::vector<std::string> roots;
  for (const auto* list : {&s.c.writable, &s.c.writableAgain})
    for (const auto& w : *list)
      if (!base::PathUnder(w, s.p.dataDir)) roots.push_back(w);
  SortUnique(roots);
  // A folder below another is walked with it.
  std::erase_if(roots, [&](const std::string& r) {
    return std::any_of(roots.begin(), roots.end(), [&](const auto& o) { return o != r && base::PathUnder(r, o); });
  });
  std::vector<std::string> clientNames = s.p.clientProjectNames;
  clientNames.insert(clientNames.end(), s.p.clientCommandNames.begin(), s.p.clientCommandNames.end());
  const ProjectFileTable table = ObeyedFiles(clientNames);
  s.inventory = TakeInventory(roots, &table, s.projects);
  s.c.repositoryRoots = roots;
  s.c.known = s.inventory.known;
}

}  // namespace corvd::sandbox
