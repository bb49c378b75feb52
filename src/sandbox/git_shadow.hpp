#pragma once
// A git folder below the folders the agent may write, as the agent sees it: git outside must read
// nothing of the agent's there but what ordinary work writes. So a folder of the session's own
// (its shadow) is shown in the git folder's place, and in it:
//   - objects/ (but objects/info/, where alternates and the commit graph live), refs/, logs/ and
//     reftable/ of the real folder, writable: commits, branches, stashes and fetches land there;
//   - copies of the files ordinary work rewrites by lock file and rename (GitWorkFiles), which a
//     mount of the real file cannot take: kept in step with the real folder's while the session
//     runs, both ways, and once more at its end;
//   - everything else of the real folder (config, hooks, info/, commondir, worktrees/, modules/,
//     any name git learns to read later), read-only.
// What the agent makes beside them (a commondir, config.worktree, gitdir, worktrees/x/, an
// unfinished rebase's todo list) stays in the shadow and goes with the session.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvd::sandbox {

// The files at the top of a git folder that ordinary work writes (git takes "<name>.lock" beside
// each and renames it over the name): index, HEAD, ORIG_HEAD, FETCH_HEAD, MERGE_HEAD, MERGE_MSG,
// MERGE_MODE, MERGE_AUTOSTASH, AUTO_MERGE, CHERRY_PICK_HEAD, REVERT_HEAD, COMMIT_EDITMSG,
// packed-refs, and a split index's sharedindex.<hash>.
bool IsGitWorkFile(std::string_view name);
// objects, refs, logs, reftable.
const std::vector<std::string>& GitWorkFolders();

// A file's identity and state, to tell a change ("absent" for a missing or non-regular file).
struct FileState {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtimeNs = 0;
  bool operator==(const FileState&) const = default;
};

struct GitShadow {
  std::string gitDir;                 // the real git folder (its real path)
  std::string shadow;                 // the session's folder shown in its place
  std::vector<std::string> writable;  // entries of gitDir shown writable, in mount order
  std::vector<std::string> readOnly;  // entries of gitDir shown as they are, read-only, in mount order
  struct Synced {
    std::string name;
    FileState real, copy;  // as last made the same
  };
  std::vector<Synced> synced;  // the work files copied at the start
};

// Makes a shadow for each git folder (real paths of real folders), each in a folder of its own
// below folder, with the mount points its entries need and copies of its work files. A git
// folder whose shadow cannot be made is left out (its config and hooks stay read-only as files).
std::vector<GitShadow> MakeGitShadows(const std::vector<std::string>& gitDirs, const std::string& folder);

// The bubblewrap arguments that show the shadows in their folders' places (parents first).
void AppendGitShadowArgs(std::vector<std::string>& args, const std::vector<GitShadow>& shadows);

// Keeps the work files of the shadows and of their folders in step while the session runs: a
// file changed (made, replaced, removed) on one side since they were last the same is copied to
// the other, through "<name>.lock" as git writes it (a lock held there is waited for); changed on
// both sides, the session's copy wins. Only regular files are copied.
class GitShadowSync {
 public:
  // With watch, a pass every 100 ms until Finish.
  explicit GitShadowSync(std::vector<GitShadow> shadows, bool watch = true);
  ~GitShadowSync();
  GitShadowSync(const GitShadowSync&) = delete;
  GitShadowSync& operator=(const GitShadowSync&) = delete;

  // One pass over every shadow (for the tests: only without watching).
  void SyncOnce();
  // Stops the watching and makes a last pass, waiting a while for locks held outside. Returns one
  // line per file that could not be brought out.
  std::vector<std::string> Finish();

 private:
  bool SyncName(GitShadow& s, const std::string& name, std::vector<std::string>* failures);
  void Pass(bool bothSides, std::vector<std::string>* failures);
  // Touched by the watcher alone while it runs, and by Finish once it has ended.
  std::vector<GitShadow> shadows_;
  std::mutex mu_;  // for the wait between passes only
  std::condition_variable_any cv_;
  std::jthread watcher_;
};

}  // namespace corvd::sandbox
