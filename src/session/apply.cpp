// Copying the agent's staged changes into the project: a backup of every file it replaces
// first, then the copies, undone from the backup when one fails.
#include <sys/stat.h>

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

std::string BackupRel(const std::string& rel) {
  std::string out(kApplyBackupDir);
  out += '/';
  out += rel;
  return out;
}

void Rollback(const std::string& workspace, const std::string& projectRoot, const std::vector<std::string>& applied) {
  for (const auto& rel : applied) {
    if (auto old = ReadFileBeneath(workspace, BackupRel(rel)))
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

base::Status ApplySession(const std::string& workspace, const std::string& projectRoot) {
  auto cs = ListChanges(workspace, projectRoot);
  if (!cs) return std::unexpected(base::Wrap("apply: list changes", cs.error()));
  for (const auto& c : cs->conflicts)
    std::fprintf(stderr,
                 "corvd session apply: conflict — %s changed in the project too; not applied, resolve it by hand\n",
                 c.c_str());
  if (cs->changed.empty()) {
    std::fprintf(stderr, "corvd session apply: no changes to apply\n");
    return base::Ok();
  }
  if (auto d = OpenDirBeneath(workspace, kApplyBackupDir, true, kPrivateDir); !d)
    return std::unexpected(base::Wrap("apply: create backup dir", d.error()));
  std::fprintf(stderr, "corvd session apply: backup at %s\n", (workspace + "/" + kApplyBackupDir).c_str());

  for (const auto& rel : cs->changed) {
    if (auto d = OpenDirBeneath(workspace, ParentOf(BackupRel(rel)), true, kPrivateDir); !d)
      return std::unexpected(base::Wrap("apply: backup mkdir", d.error()));
    auto old = ReadFileBeneath(projectRoot, rel);
    if (!old) continue;  // new in the workspace: a rollback removes it
    if (auto st = WriteFileBeneath(workspace, BackupRel(rel), *old, NewFileMode(), kPrivateDir); !st)
      return std::unexpected(base::Wrap("apply: backup " + rel, st.error()));
  }

  std::vector<std::string> applied;
  auto rec = LoadSnapshotRecord(SessionDirOf(workspace));
  for (const auto& rel : cs->changed) {
    if (auto d = OpenDirBeneath(projectRoot, ParentOf(rel), true, kProjectDir); !d) {
      Rollback(workspace, projectRoot, applied);
      return std::unexpected(base::Wrap("apply: mkdir for " + rel, d.error()));
    }
    auto data = ReadFileBeneath(workspace, rel);
    base::Status st = data ? WriteFileBeneath(projectRoot, rel, *data, ProjectMode(projectRoot, rel), kProjectDir)
                           : base::Status(std::unexpected(data.error()));
    if (!st) {
      Rollback(workspace, projectRoot, applied);
      return std::unexpected(base::Wrap("apply: copy " + rel, base::Error(st.error().Message() + " (rolled back " +
                                                                          std::to_string(applied.size()) + " files)")));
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
