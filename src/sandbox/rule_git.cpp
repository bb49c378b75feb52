// Every git folder below the writable folders is read-only as a whole, as one mount: its
// configuration, hooks, index, references, objects and logs alike, whatever it is (the project's,
// nested and vendored clones, submodules' folders, linked work trees' folders, bare repositories,
// and the common folder of each). git inside reads (status, diff, log, blame); what writes
// (commit, checkout, stash, fetch) fails with git's own read-only error: commits are the user's.
// With them: the work trees' ".git" files, the folder core.hooksPath names, and the folders of
// submodules the index records but that are not checked out (a ".git" made there would be
// entered by the user's `git status`). A project that is not a repository's top gets an empty
// read-only ".git" folder for the session, which git passes over: the agent cannot make the
// project itself a repository that the user's or an editor's git would enter meanwhile.
#include <sys/stat.h>

#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void GitFoldersRule(RuleState& s) {
  const auto& writable = s.c.writable;
  // The agents' data folders too: a client keeps repositories there (Gemini CLI's checkpoints).
  auto reachable = [&](const std::string& real) {
    return (UnderAny(real, writable) || UnderAny(real, s.c.writableAgain)) && !base::PathUnder(real, s.p.dataDir);
  };
  std::vector<std::string> gitFolders;
  for (const auto& r : s.inventory.repositories)
    for (const auto& d : {r.gitDir, r.commonDir})
      if (auto real = base::RealPathOf(d); reachable(real)) gitFolders.push_back(real);
  SortUnique(gitFolders);
  // One mount holds what lies below it.
  std::erase_if(gitFolders, [&](const std::string& g) {
    return std::any_of(gitFolders.begin(), gitFolders.end(),
                       [&](const auto& o) { return o != g && base::PathUnder(g, o); });
  });
  s.c.gitFolders = gitFolders;
  s.covered.insert(s.covered.end(), gitFolders.begin(), gitFolders.end());
  for (const auto& dir : s.projects) {
    struct stat st {};
    if (const std::string dotGit = dir + "/.git"; UnderAny(dir, writable) && ::lstat(dotGit.c_str(), &st) != 0)
      s.folders.push_back(dotGit);
  }
  for (const auto& r : s.inventory.repositories) {
    if (r.workTree.empty()) continue;
    // A work tree's ".git" file names its git folder: rewritten, it would name one of the agent's.
    struct stat st {};
    if (const std::string dotGit = r.workTree + "/.git";
        ::lstat(dotGit.c_str(), &st) == 0 && S_ISREG(st.st_mode) && UnderAny(dotGit, writable))
      s.files.push_back(dotGit);
  }
  for (const auto& r : s.inventory.repositories) {
    if (!reachable(base::RealPathOf(r.workTree.empty() ? r.gitDir : r.workTree))) continue;
    if (auto hooks = HooksFolder(r); !hooks.empty() && UnderAny(hooks, writable)) {
      // A hooks folder that holds a writable folder (core.hooksPath = .) cannot go read-only as a
      // whole: its hooks do, one by one.
      if (std::any_of(writable.begin(), writable.end(), [&](const auto& w) { return base::PathUnder(w, hooks); })) {
        for (const auto& hook : GitHookNames()) {
          std::string file = hooks;
          file += '/';
          file += hook;
          s.files.push_back(std::move(file));
        }
      } else {
        s.folders.push_back(hooks);
      }
    }
    for (auto& folder : UnpopulatedSubmodules(r))
      if (UnderAny(folder, writable)) s.folders.push_back(std::move(folder));
  }
}

}  // namespace corvd::sandbox
