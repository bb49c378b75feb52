#pragma once
// What lies below the folders an agent may write when its session starts, found in one walk:
// the git repositories, as git finds them (a ".git" folder, file or link; a folder that looks like
// a git folder), and the governance entries (corvd.yaml, .corvd and .quillmere at any depth,
// which set a later session's profile or a folder's ruleset). The entries that make each are
// kept by identity, so that the end of the session can tell what was made meanwhile
// (set_aside.hpp).
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/folder_walk.hpp"
#include "sandbox/git_folders.hpp"
#include "sandbox/project_files.hpp"

namespace corvd::sandbox {

// A file's identity: its device and inode, and its birth time where the file system keeps one
// (an inode number freed by a removal may be given to the next file made).
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t birthNs = 0;
  auto operator<=>(const FileId&) const = default;
};
std::string FileIdText(const FileId& id);  // "dev:ino:birth"
std::optional<FileId> ParseFileId(std::string_view text);
// The entry name of the folder at fd, links not followed; "" for the folder itself.
std::optional<FileId> FileIdAt(int fd, const std::string& name);

bool IsGovernanceName(std::string_view name);

// The entries of one folder that make a repository or are governance entries; a repository's
// entry is ".git", or "" for the folder itself when it looks like a git folder.
struct CountingEntry {
  std::string name;
  bool repository = false;
};
std::vector<CountingEntry> CountingEntries(const FolderVisit& v);

// A governance entry there at the start: its path and the folder that holds it. The user may
// replace it outside during the session (an editor's save, sed -i, git checkout): it stays the
// user's while it is in the same folder under the same name.
struct KnownGovernance {
  std::string path;
  FileId folder;
  auto operator<=>(const KnownGovernance&) const = default;
};

// What was there at the start, as the end compares it: the identities of the entries that make
// the repositories and of the governance entries, and the paths of those that are links (a link
// linked again elsewhere leads elsewhere from there).
struct KnownEntries {
  std::vector<FileId> ids;  // sorted
  std::vector<std::string> links;
  std::vector<KnownGovernance> governance;  // sorted
  // The entries of the table of what programs outside obey (project_files.hpp), by path, with
  // what each held; and the table's rows, for whoever settles the session later.
  std::vector<ObeyedFile> obeyed;  // sorted
  std::vector<std::string> table;
  std::vector<std::string> tableRoots;  // the folders the table is matched below: the project's
  // What the sandbox kept read-only (its table files, and folders as a whole): the agent made
  // and changed nothing there, so what is found there is the user's.
  std::vector<std::string> readOnlyFiles, readOnlyFolders;  // sorted
};

struct SessionInventory {
  std::vector<GitRepository> repositories;  // those within their git folders too
  std::vector<std::string> governance;      // the governance entries' paths
  KnownEntries known;
};

// The walk of the roots: every folder but what a ".git" leads to (found as git finds it); a
// folder that is itself a git folder is walked as well, for what else lies below it. With a
// table, its entries at any depth below tableRoots are found too.
SessionInventory TakeInventory(const std::vector<std::string>& roots, const ProjectFileTable* table = nullptr,
                               const std::vector<std::string>& tableRoots = {});
// path is one of roots or lies below one.
bool BelowAny(const std::string& path, const std::vector<std::string>& roots);
std::vector<GitRepository> FindGitRepositories(const std::vector<std::string>& roots);

}  // namespace corvd::sandbox
