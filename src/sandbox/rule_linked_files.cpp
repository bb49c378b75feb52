// Files below the writable folders that share their inode with a name elsewhere (a package
// store's) are not written through: their package folders go read-only as a whole, other such
// files one by one (linked_files.hpp). The walk looks at each file once; its bound keeps a huge
// tree from holding up the start, and what lies beyond it is said.
#include <algorithm>

#include "sandbox/linked_files.hpp"
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

namespace {

// Far more than a project with its dependencies installed holds; a walk this long takes a few
// seconds at most.
constexpr std::size_t kMaxEntries = 2'000'000;

}  // namespace

void LinkedFilesRule(RuleState& s) {
  std::vector<std::string> roots;
  for (const auto& w : s.c.writable)
    if (!base::PathUnder(w, s.p.dataDir)) roots.push_back(w);
  SortUnique(roots);
  std::erase_if(roots, [&](const std::string& r) {
    return std::any_of(roots.begin(), roots.end(), [&](const auto& o) { return o != r && base::PathUnder(r, o); });
  });
  // Git folders are read-only as a whole already.
  std::vector<std::string> skip = s.c.gitFolders;
  skip.push_back(s.p.dataDir);
  LinkedFiles found = FindLinkedFiles(roots, skip, kMaxEntries);
  for (const auto& f : found.folders) {
    s.folders.push_back(f);
    s.covered.push_back(f);
  }
  s.files.insert(s.files.end(), found.files.begin(), found.files.end());
  s.c.linkedFolders = found.folders;
  s.c.linkedFiles = found.files;
  s.c.linkedWalkCut = found.cut;
  s.linkedNames = std::move(found.names);
}

}  // namespace corvd::sandbox
