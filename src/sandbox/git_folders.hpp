#pragma once
// The git repositories an agent could rewire for the user's next git command outside: every
// git folder below the folders it may write (nested and vendored clones, submodules' folders in
// .git/modules, bare repositories, the folders a ".git" file leads to), with the files and
// folders in them that git runs or obeys, and the folder core.hooksPath names.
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
// What git takes for a git folder: a valid HEAD of its own, objects/ and refs/ (in the common
// folder when it names one), each possibly a link.
bool LooksLikeGitFolder(const std::string& dir);
// The shared git folder a git folder names in its "commondir" file, else the folder itself.
std::string GitCommonDir(const std::string& gitDir);

// Every repository whose work tree or git folder lies below one of the roots, found the way git
// finds them: a ".git" folder, file or link, and every folder that looks like a git folder (bare
// repositories, and folders made to look like one through links). Only real folders are walked
// (a link to a folder is not entered); ".git" folders are not entered but for their submodules'
// and work trees' folders.
std::vector<GitRepository> FindGitRepositories(const std::vector<std::string>& roots);

struct GitProtection {
  std::vector<std::string> files;    // config, config.worktree
  std::vector<std::string> folders;  // hooks, and the folder core.hooksPath names
};

// The hooks git runs by name.
const std::vector<std::string>& GitHookNames();

// What git reads and runs from each repository, existing or not: git would create it there.
// The hooks folder git uses is asked of git itself (core.hooksPath, from any of the user's
// configuration files, relative to the work tree or not).
GitProtection ProtectGitRepositories(const std::vector<GitRepository>& repos);

// A repository made during a session cannot be protected from the start, and git outside runs
// what it holds (`git status` in a repository that records it as a submodule runs its
// core.fsmonitor). So at the end every git folder below the roots that was not there at the
// start (known: the git folders and common folders then), found as git finds it, and the common
// folder each names, has its config and config.worktree moved aside (to "<name>.corvd-held")
// when they name a command git runs, and its hooks when it holds one. Returns one line per git
// folder, saying what was moved.
std::vector<std::string> DisarmNewRepositories(const std::vector<std::string>& roots,
                                               const std::vector<std::string>& known);

}  // namespace corvd::sandbox
