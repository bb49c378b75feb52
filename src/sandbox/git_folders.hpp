#pragma once
// Git's own notions, as git itself has them: what makes a folder a git folder, where a ".git"
// file leads, the shared folder of a linked work tree, the hooks folder git runs from, and the
// submodules a repository records but has not checked out.
#include <string>
#include <vector>

namespace corvd::sandbox {

struct GitRepository {
  std::string gitDir;     // the repository's own git folder
  std::string workTree;   // "" for a bare repository
  std::string commonDir;  // the shared git folder of a linked work tree, else gitDir
};

// The git folder of a work tree: its ".git" folder, or where its ".git" file leads (through a
// link as well); "" for none.
std::string GitFolderOf(const std::string& workTree);
// Where a ".git" file leads ("gitdir: <path>", relative to its folder); "" when it does not.
std::string GitFileTarget(const std::string& file);
// HEAD as git's discovery accepts it in the folder open at fd: a link whose text begins "refs/"
// (where it leads does not matter), or a file whose start (255 bytes, to its first NUL) is "ref:",
// blanks and "refs/...", or begins with an object name of 40 hex digits, whatever follows.
bool ValidHeadAt(int fd);
// What git takes for a git folder: a valid HEAD of its own, objects/ and refs/ (in the common
// folder when it names one), each possibly a link. The folder is open at fd, or named by dir.
bool LooksLikeGitFolderAt(int fd);
bool LooksLikeGitFolder(const std::string& dir);
// The shared git folder a git folder names in its "commondir" file, else the folder itself.
std::string GitCommonDir(const std::string& gitDir);
// The submodules' git folders below modules/ and the linked work trees' below worktrees/ of a
// git folder, each with its own.
void GitFoldersWithin(const GitRepository& repo, std::vector<GitRepository>& out);

// The hooks git runs by name.
const std::vector<std::string>& GitHookNames();
// The hooks folder git uses for the repository, as git itself says (core.hooksPath from any
// configuration file, "~" and a path relative to the work tree resolved); "" when git cannot say.
std::string HooksFolder(const GitRepository& repo);
// The work-tree folders of the submodules the repository's index records whose ".git" is not
// there: a ".git" made in one would make the user's `git status` in the repository run git there.
std::vector<std::string> UnpopulatedSubmodules(const GitRepository& repo);

}  // namespace corvd::sandbox
