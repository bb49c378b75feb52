#pragma once
// Shadow workspaces: a private copy of the project in which one exec session's writes are
// staged for review. The snapshot taken at the start is remembered (a digest per file, beside
// the workspace where the agent cannot reach it), so that only the files the agent changed
// are offered back, and a project file the user changed meanwhile is listed as a conflict
// instead of being overwritten. Links are kept as links and never read through.
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvd::session {

struct ShadowWorkspace {
  std::string ExecSessionID;
  std::string ProjectRoot;
  std::string ShadowRoot;
};

struct ShadowSessionInfo {
  std::string ID;
  std::string ProjectRoot;
  std::string WorkspacePath;
  bool Active = false;
  std::string Created;
  int Changes = 0;
  double SizeMB = 0;
};

// The agent's staged changes against the project.
struct ChangeSet {
  std::vector<std::string> changed;    // to apply, in lexical order
  std::vector<std::string> conflicts;  // changed by the agent and, since the snapshot, in the project too
  std::vector<std::string> leftOut;    // changed by the agent, never applied (see LeftOutOfApply)
};

// The folder of the backups the last apply made: in the session's folder, beside the workspace,
// where the agent cannot write (a rollback copies them back into the project).
std::string ApplyBackupDir(const std::string& workspace);
// Where the backups lay inside the workspace once: never offered as a change.
inline constexpr const char* kOldApplyBackupDir = ".corvd-apply.bak";

// What an apply never copies into the project, whatever the workspace holds: anything in a git
// folder (a ".git" at any depth), the AI clients' state folders (.claude/, .codex/, .cursor/,
// .gemini/) and, at any depth, every file of the table the sandbox keeps read-only and sets aside
// (sandbox/project_files.hpp: the clients' project files and command folders, the editors' task
// and settings files, corvd.yaml, .corvd and .quillmere): programs outside obey them unreviewed.
bool LeftOutOfApply(const std::string& relative);
// A file that would make its folder a git folder, under any name: HEAD, config, commondir or
// gitdir in a folder that holds objects or refs, or a HEAD as git takes it (its commondir may
// name them anywhere), in the workspace or in the project.
bool MakesGitFolder(const std::string& workspace, const std::string& projectRoot, const std::string& relative);
// A name as it is shown to the user: in double quotes, control characters escaped.
std::string ShownName(const std::string& name);
// True when the name holds a character a terminal would act on or not show as itself.
bool HasControlCharacters(const std::string& name);
// One line on standard error for each file left out.
void PrintLeftOut(const std::vector<std::string>& leftOut);

// True for a session id that is a plain folder name (no separator, not "." or "..").
bool ValidSessionID(const std::string& id);

base::Result<ShadowWorkspace> NewShadowWorkspace(const std::string& execSessionID, const std::string& projectRoot);
void GCOrphanedSessions(std::chrono::hours maxAge, const std::set<std::string>& keep);
base::Result<std::string> SessionsBaseDir();
ShadowSessionInfo ReadSessionInfo(const std::string& sessionsDir, const std::string& id);

// The files to offer back. With the session's snapshot record: the workspace files whose
// content differs from the snapshot (new ones included), less those the project also changed
// (conflicts). Without one: every workspace file that differs from the project. Either way less
// those left out of every apply, listed apart.
base::Result<ChangeSet> ListChanges(const std::string& workspace, const std::string& projectRoot);
base::Result<std::vector<std::string>> ListChangedFiles(const std::string& workspace, const std::string& projectRoot);
base::Status DiffSessions(const std::string& workspace, const std::string& projectRoot, std::FILE* out);
// Copies the changes; with only, those among them alone (what the user was shown and agreed to).
base::Status ApplySession(const std::string& workspace, const std::string& projectRoot,
                          const std::vector<std::string>* only = nullptr);
base::Status DiscardSession(const std::string& workspace);

}  // namespace corvd::session
