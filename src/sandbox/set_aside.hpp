#pragma once
// The end of a session, for what was made below the folders its agent could write and that a
// program outside would take as its own: every ".git" (folder, file or link), every governance
// entry (inventory.hpp) and every entry of the table of what programs outside obey
// (project_files.hpp) that was not there at the start, and every file of that table whose content
// was changed in place, is moved out of the project into a folder of the session's (in the data
// folder, out of every work tree and commit; copied there and removed where a rename cannot reach
// it), whatever its modes, its depth or the names made beside it; only where neither works is it
// renamed aside within its folder to "<name>.made-by-agent-<8 hex digits>". A folder made to look
// like a git folder loses its HEAD so, and is walked on for what lies below it. Nothing in them is
// read or changed: git outside no longer finds a repository there, and no client or later session
// reads the file. A governance entry or table file that was there at the start stays, however the
// user replaced it meanwhile, and so does what came after the session ended.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/inventory.hpp"

namespace corvd::sandbox {

inline constexpr const char* kSetAsideMark = ".made-by-agent-";

struct SetAsideReport {
  std::vector<std::string> moved;    // "<path> -> <new path>", or "-> <new name>" within its folder
  std::vector<std::string> changed;  // files of the start changed in place, set aside alike
  std::vector<std::string> failed;   // paths that could not be renamed
};

// known: the entries of the start; setAside: those already being set aside by an earlier walk
// for the same session, found again under their new names. before is told of each entry before
// it is renamed (the session's journal keeps it, for a walk begun again after a kill). keepFolder:
// where what is set aside goes (made when needed, private; on another file system what goes there
// is copied and removed); "" to rename within its folder. endedNs: when the session ended (0 for
// now): what came or changed after it is the user's and is not judged.
SetAsideReport SetAsideMade(const std::vector<std::string>& roots, const KnownEntries& known,
                            const std::vector<FileId>& setAside = {},
                            const std::function<void(const FileId&)>& before = {}, const std::string& keepFolder = {},
                            int64_t endedNs = 0);

}  // namespace corvd::sandbox
