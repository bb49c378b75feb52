#pragma once
// The end of a session, for what was made below the folders its agent could write and that a
// program outside would take as its own: every ".git" (folder, file or link) and every governance
// entry (inventory.hpp) that was not there at the start is moved out of the project into a
// folder of the session's (in the data folder, out of every work tree and commit), or renamed
// aside within its folder to "<name>.made-by-agent-<8 hex digits>" when it cannot be moved there
// (another file system), whatever its modes, its depth or the names made beside it; a folder made
// to look like a git folder loses its HEAD so, and is walked on for what lies below it. Nothing in
// them is read or changed: git outside no longer finds a repository there, and a later session no
// longer reads the governance entry. A governance entry that was there at the start stays, however
// the user replaced it meanwhile.
#include <functional>
#include <string>
#include <vector>

#include "sandbox/inventory.hpp"

namespace corvd::sandbox {

inline constexpr const char* kSetAsideMark = ".made-by-agent-";

struct SetAsideReport {
  std::vector<std::string> moved;   // "<path> -> <new path>", or "-> <new name>" within its folder
  std::vector<std::string> failed;  // paths that could not be renamed
};

// known: the entries of the start; setAside: those already being set aside by an earlier walk
// for the same session, found again under their new names. before is told of each entry before
// it is renamed (the session's journal keeps it, for a walk begun again after a kill). keepFolder:
// where what is set aside goes (made when needed, private); "" to rename within its folder.
SetAsideReport SetAsideMade(const std::vector<std::string>& roots, const KnownEntries& known,
                            const std::vector<FileId>& setAside = {},
                            const std::function<void(const FileId&)>& before = {}, const std::string& keepFolder = {});

}  // namespace corvd::sandbox
