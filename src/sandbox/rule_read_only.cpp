// The read-only lists as the sandbox mounts them: each path as its real path (a protected file
// kept as a link is protected where it leads, and the way there pinned), nothing of the data
// folder (hidden whole; nothing in it comes back read-only), and nothing a folder read-only as a
// whole holds, nor a layered home folder's own.
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void SettleReadOnlyRule(RuleState& s) {
  const std::string& data = s.p.dataDir;
  // A layered home folder's files are the session's own copies, but for the writable folders in it.
  const std::string& layered = s.p.homeLayer.empty() ? std::string() : s.p.home;
  auto settle = [&](std::vector<std::string> v, bool dropCovered) {
    for (auto& f : v) f = base::RealPathOf(f);
    std::erase_if(v, [&](const std::string& f) {
      if (f.empty() || base::PathUnder(f, data)) return true;
      if (!layered.empty() && base::PathUnder(f, layered) && !UnderAny(f, s.c.writable)) return true;
      return dropCovered && std::any_of(s.covered.begin(), s.covered.end(),
                                        [&](const auto& c) { return f != c && base::PathUnder(f, c); });
    });
    SortUnique(v);
    return v;
  };
  s.c.readOnlyFiles = settle(std::move(s.files), true);
  s.c.readOnlyFolders = settle(std::move(s.folders), true);
  s.c.privateFolders = settle(std::move(s.c.privateFolders), false);
}

}  // namespace corvd::sandbox
