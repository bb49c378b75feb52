// Copying the agent's staged changes into the project: a backup of every file it replaces
// first (in the session's folder, out of the agent's reach), then the copies, undone from the
// backup when one fails. What programs outside obey unreviewed is never copied.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/encoding.hpp"
#include "session/beneath.hpp"
#include "session/shadow.hpp"
#include "session/snapshot_record.hpp"

namespace corvd::session {

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kProjectDir = 0755;

std::string ParentOf(const std::string& rel) {
  auto pos = rel.rfind('/');
  return pos == std::string::npos ? std::string() : rel.substr(0, pos);
}

constexpr const char* kBackupName = "apply-backup";

void Rollback(const std::string& backups, const std::string& projectRoot, const std::vector<std::string>& applied) {
  for (const auto& rel : applied) {
    if (auto old = ReadFileBeneath(backups, rel))
      (void)WriteFileBeneath(projectRoot, rel, *old, NewFileMode(), kProjectDir);
    else
      (void)RemoveFileBeneath(projectRoot, rel);
  }
}

mode_t ProjectMode(const std::string& projectRoot, const std::string& rel) {
  auto st = StatBeneath(projectRoot, rel);
  return st && S_ISREG(st->st_mode) ? (st->st_mode & 07777) : NewFileMode();
}

}  // namespace

void PrintLeftOut(const std::vector<std::string>& leftOut) {
  for (const auto& l : leftOut)
    std::fprintf(stderr,
                 "corvd session apply: left out %s — git, client, editor and governance files (and what would make a "
                 "folder a git folder) are never applied; copy it by hand if you mean it\n",
                 ShownName(l).c_str());
}

std::string ApplyBackupDir(const std::string& workspace) {
  return SessionDirOf(workspace) + "/" + kBackupName;
}

base::Status ApplySession(const std::string& workspace, const std::string& projectRoot,
                          const std::vector<std::string>* only) {
  auto cs = ListChanges(workspace, projectRoot);
  if (!cs) return std::unexpected(base::Wrap("apply: list changes", cs.error()));
  for (const auto& c : cs->conflicts)
    std::fprintf(stderr,
                 "corvd session apply: conflict — %s changed in the project too; not applied, resolve it by hand\n",
                 ShownName(c).c_str());
  // What changed since the user was asked is not applied unasked.
  if (only)
    std::erase_if(cs->changed,
                  [&](const std::string& rel) { return std::find(only->begin(), only->end(), rel) == only->end(); });
  PrintLeftOut(cs->leftOut);
  if (cs->changed.empty()) {
    std::fprintf(stderr, "corvd session apply: no changes to apply\n");
    return base::Ok();
  }
  // The backups of this apply alone: an older one of a file this apply adds would be put back
  // by a rollback in place of removing it.
  const std::string backups = ApplyBackupDir(workspace);
  std::error_code ec;
  std::filesystem::remove_all(backups, ec);
  if (auto d = OpenDirBeneath(SessionDirOf(workspace), kBackupName, true, kPrivateDir); !d)
    return std::unexpected(base::Wrap("apply: create backup dir", d.error()));
  std::fprintf(stderr, "corvd session apply: backup at %s\n", backups.c_str());

  for (const auto& rel : cs->changed) {
    if (auto d = OpenDirBeneath(backups, ParentOf(rel), true, kPrivateDir); !d)
      return std::unexpected(base::Wrap("apply: backup mkdir", d.error()));
    auto old = ReadFileBeneath(projectRoot, rel);
    if (!old) continue;  // new in the workspace: a rollback removes it
    if (auto st = WriteFileBeneath(backups, rel, *old, NewFileMode(), kPrivateDir); !st)
      return std::unexpected(base::Wrap("apply: backup " + ShownName(rel), st.error()));
  }

  std::vector<std::string> applied;
  auto rec = LoadSnapshotRecord(SessionDirOf(workspace));
  for (const auto& rel : cs->changed) {
    if (auto d = OpenDirBeneath(projectRoot, ParentOf(rel), true, kProjectDir); !d) {
      Rollback(backups, projectRoot, applied);
      return std::unexpected(base::Wrap("apply: mkdir for " + ShownName(rel), d.error()));
    }
    auto data = ReadFileBeneath(workspace, rel);
    base::Status st = data ? WriteFileBeneath(projectRoot, rel, *data, ProjectMode(projectRoot, rel), kProjectDir)
                           : base::Status(std::unexpected(data.error()));
    if (!st) {
      Rollback(backups, projectRoot, applied);
      return std::unexpected(base::Wrap(
          "apply: copy " + ShownName(rel),
          base::Error(st.error().Message() + " (rolled back " + std::to_string(applied.size()) + " files)")));
    }
    applied.push_back(rel);
    // What this apply wrote is the new starting point, not a change of the user's.
    if (rec) (*rec)[rel] = base::Sha256Hex(*data);
  }
  if (rec) (void)SaveSnapshotRecord(SessionDirOf(workspace), *rec);
  std::fprintf(stderr, "corvd session apply: applied %zu file(s) to %s\n", applied.size(), projectRoot.c_str());
  return base::Ok();
}

}  // namespace corvd::session
