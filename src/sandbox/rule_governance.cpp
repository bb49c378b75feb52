// The governance entries: a project's corvd.yaml (its session profile and trusted servers) and
// its .corvd and .quillmere (pointer file, ruleset marker), which the system reads in the folder
// a later session or tool call starts in or above. In the project and its git work tree they are
// read-only existing or not; below them, each one there at the start is read-only, and one made
// during the session is set aside at its end (set_aside.hpp).
#include <sys/stat.h>

#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void GovernanceRule(RuleState& s) {
  for (const auto& dir : s.projects) {
    s.files.push_back(dir + "/corvd.yaml");
    s.folders.push_back(dir + "/.corvd");
    s.folders.push_back(dir + "/.quillmere");
  }
  for (const auto& g : s.inventory.governance) {
    if (!UnderAny(g, s.c.writable)) continue;
    struct stat st {};
    if (::lstat(g.c_str(), &st) != 0) continue;
    (S_ISDIR(st.st_mode) ? s.folders : s.files).push_back(g);
  }
}

}  // namespace corvd::sandbox
