// What programs outside obey without the user running the project (project_files.hpp), found by
// the walk of the writable folders at any depth: read-only inside, each file by every name it has
// there (a second name made with `ln` writes the same file). What the agent makes of the table
// where nothing was, at any depth, is set aside at the end (set_aside.hpp).
#include <sys/stat.h>

#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void ObeyedFilesRule(RuleState& s) {
  for (const auto& f : s.inventory.known.obeyed) {
    if (!UnderAny(f.path, s.c.writable)) continue;
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      s.folders.push_back(f.path);
      continue;
    }
    s.files.push_back(f.path);
    if (f.links < 2) continue;
    if (auto it = s.linkedNames.find({f.dev, f.ino}); it != s.linkedNames.end())
      for (const auto& name : it->second)
        if (UnderAny(name, s.c.writable)) s.files.push_back(name);
  }
}

}  // namespace corvd::sandbox
