#pragma once
// The files of a project that programs outside obey without the user running the project: the
// clients' project files (their MCP server lists, settings, hooks and the folders they run
// commands from), the editors' task and settings files, and corvd.yaml with .corvd and
// .quillmere. One table, matched at any depth of the project by the last one or two names of a
// path (".vscode/tasks.json" in packages/web as at the root); a row ending in "/" is a folder,
// what lies below it counting as one. The sandbox keeps them read-only inside (every name of such
// a file), the end of a session sets aside what was made or changed there, and an apply of a
// shadow workspace copies none of it. git's own entries are told as git finds them
// (git_folders.hpp); the project markers set no session's project once it is on record
// (blessedstack), so they are the project's own work.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvd::sandbox {

struct ProjectFileTable {
  std::vector<std::string> rows;  // "name", "folder/name" or "folder/" (relative, no "..")
};

// The table: its fixed rows and the names the known clients read or run from a project (their
// descriptors' names, given by the caller).
ProjectFileTable ObeyedFiles(const std::vector<std::string>& clientNames = {});

// Whether an entry falls in a row: the entry name of a folder named folderName (its last name).
// folder tells whether the entry is a folder (a folder row matches only a folder).
bool ObeyedEntry(const ProjectFileTable& t, std::string_view folderName, std::string_view name, bool folder);
// Whether a path relative to the project falls in a row, as itself or below one.
bool ObeyedPath(const ProjectFileTable& t, std::string_view relative);

// What an entry holds, as one text's digest: a file's bytes, a link's target, a folder's names
// with what each holds (to a bounded depth). "" when it cannot be read.
std::string ContentDigestAt(int dirFd, const std::string& name);

// One entry of the table found in the project at the start.
struct ObeyedFile {
  std::string path;
  std::string digest;
  uint64_t dev = 0, ino = 0;
  uint32_t links = 1;  // names of a regular file
  auto operator<=>(const ObeyedFile&) const = default;
};

}  // namespace corvd::sandbox
