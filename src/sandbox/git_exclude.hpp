#pragma once
// The session's placeholders kept out of git: each is listed in the info/exclude of the
// repository it lies in, for the session only, so that `git add -A` inside or outside records
// none of them and `git status` shows none; the lines go again at the session's end.
#include <functional>
#include <string>
#include <vector>

#include "sandbox/session_journal.hpp"

namespace corvd::sandbox {

// Adds one block per repository; paths in no work tree (or inside a git folder) are passed over.
// before, when given, is told of each block before it is written (for the session's journal).
std::vector<SessionJournal::Exclude> ExcludeFromGit(
    const std::vector<std::string>& paths, const std::string& sessionId,
    const std::function<void(const SessionJournal::Exclude&)>& before = {});
// Takes the block out again; the file (and info/) go when the session made them and nothing
// else came in.
void RemoveExclude(const SessionJournal::Exclude& e);

// A path as an anchored pattern of a work tree's exclude file ("/a/\\[b\\].json").
std::string ExcludePattern(const std::string& relative);

}  // namespace corvd::sandbox
