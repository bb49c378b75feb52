// Creating and removing shadow workspaces, and what the status listing shows of them.
#include "session/shadow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "platform/paths.hpp"
#include "session/beneath.hpp"
#include "session/snapshot_record.hpp"

namespace fs = std::filesystem;

namespace corvd::session {

namespace {

// Folders created in the data folder are private.
constexpr mode_t kPrivateDir = 0700;

// A failed read is reported only through ec, with whatever names were gathered so far, so callers
// test ec before they use the list.
std::vector<std::string> SortedEntries(const std::string& dir, std::error_code& ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the project below src into dst: folders made, files copied by content, links kept
// as links (never followed), ".git" folders left out.
base::Status CopyTree(const std::string& src, const std::string& dst, const std::string& rel, SnapshotRecord& rec) {
  std::error_code ec;
  auto names = SortedEntries(src, ec);
  if (ec) return std::unexpected(base::Error("open " + src + ": " + ec.message()));
  for (const auto& name : names) {
    const std::string from = std::string(src).append("/").append(name);
    const std::string to = std::string(dst).append("/").append(name);
    // The key is "a.c" at the top and "src/a.c" below it, the same form ListChanges looks up; with
    // any other form each copied file would count as new.
    const std::string relPath = rel.empty() ? name : std::string(rel).append("/").append(name);
    struct stat st {};
    // lstat describes the link itself; stat would follow it, and the copy would then hold what the
    // link points to.
    if (::lstat(from.c_str(), &st) != 0)
      return std::unexpected(base::Error("lstat " + from + ": " + std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) {
      // Only a folder of this name is skipped: a regular file called ".git" takes the file branch
      // below and is copied and recorded.
      if (name == ".git") continue;
      // A folder that is already there is accepted, so a copy into an existing workspace carries
      // on.
      if (::mkdir(to.c_str(), kPrivateDir) != 0 && errno != EEXIST)
        return std::unexpected(base::Error("mkdir " + to + ": " + std::strerror(errno)));
      if (auto s = CopyTree(from, to, relPath, rec); !s) return s;
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(from.c_str(), target, sizeof target - 1);
      if (n < 0) return std::unexpected(base::Error("readlink " + from + ": " + std::strerror(errno)));
      // readlink writes no ending zero, so the target is built from the returned count.
      if (::symlink(std::string(target, static_cast<size_t>(n)).c_str(), to.c_str()) != 0 && errno != EEXIST)
        return std::unexpected(base::Error("symlink " + to + ": " + std::strerror(errno)));
      // "link" can never equal a SHA-256 in hex, so a regular file the agent puts in the link's
      // place differs from the record and is noticed by ListChanges.
      rec[relPath] = "link";
    } else if (S_ISREG(st.st_mode)) {
      // Read without following links, so a link that took the file's place after the lstat above
      // is refused.
      auto data = ReadFileBeneath(src, name);
      if (!data) return std::unexpected(data.error());
      if (auto s = WriteFileBeneath(dst, name, *data, NewFileMode(), kPrivateDir); !s) return s;
      // Digested from the bytes just written and not from a second read, so the record matches the
      // copy even if the project file changes meanwhile.
      rec[relPath] = base::Sha256Hex(*data);
    }
    // Sockets, pipes and devices are not project content.
  }
  return base::Ok();
}

std::string CreatedAtNow() {
  return base::FormatRFC3339(std::chrono::system_clock::now(), false);
}

}  // namespace

// The id becomes one element of a path: an empty one would name the sessions folder itself, ".."
// its parent, and a zero byte would cut the path short in system calls.
bool ValidSessionID(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

base::Result<std::string> SessionsBaseDir() {
  auto data = platform::DataDir();
  if (!data) return std::unexpected(data.error());
  return *data + "/sessions";
}

base::Result<ShadowWorkspace> NewShadowWorkspace(const std::string& execSessionID, const std::string& projectRoot) {
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(base::Wrap("shadow workspace: home dir", home.error()));
  if (!ValidSessionID(execSessionID))
    return std::unexpected(base::Error("shadow workspace: invalid session id " + execSessionID));
  const std::string sessionDir = *home + "/.corvd/sessions/" + execSessionID;
  ShadowWorkspace ws{execSessionID, projectRoot, sessionDir + "/workspace"};
  // This also makes the session folder, which the files written beside the workspace need.
  if (auto st = base::MkdirAll(ws.ShadowRoot, kPrivateDir); !st)
    return std::unexpected(base::Wrap("shadow workspace: mkdir", st.error()));
  (void)base::WriteFileAtomic(sessionDir + "/.created_at", CreatedAtNow(), 0644);
  SnapshotRecord rec;
  auto st = CopyTree(projectRoot, ws.ShadowRoot, "", rec);
  if (!st) return std::unexpected(base::Wrap("shadow workspace: snapshot", st.error()));
  // Saved only once the whole tree is copied: ListChanges takes a path missing from the record for
  // a file the agent made, and with no record at all it compares against the project.
  if (auto s = SaveSnapshotRecord(sessionDir, rec); !s)
    return std::unexpected(base::Wrap("shadow workspace: snapshot", s.error()));
  return ws;
}

// Removes session folders older than maxAge unless keep names them. It is best effort: a missing
// base folder ends it quietly, and a folder that cannot be judged is left alone.
void GCOrphanedSessions(std::chrono::hours maxAge, const std::set<std::string>& keep) {
  auto base = SessionsBaseDir();
  if (!base) return;
  std::error_code ec;
  auto names = SortedEntries(*base, ec);
  if (ec) return;
  // With maxAge 24 hours at noon on the 10th the cutoff is noon on the 9th: a session from 11:59
  // that day goes, one from exactly noon stays.
  const auto cutoff = std::chrono::system_clock::now() - maxAge;
  for (const auto& name : names) {
    const std::string dir = *base + "/" + name;
    struct stat st {};
    // lstat makes a link in the sessions folder fail the folder test, so it is neither followed
    // nor removed.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || keep.contains(name)) continue;
    auto text = base::ReadFile(dir + "/.created_at");
    if (!text) continue;
    auto created = base::ParseRFC3339(base::TrimSpace(*text));
    if (!created || *created >= cutoff) continue;
    const std::time_t t = std::chrono::system_clock::to_time_t(*created);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    std::fprintf(stderr, "corvd exec: GC orphaned session %s (created %s)\n", name.c_str(), day);
    // The error is not looked at, so one folder that resists does not stop the others.
    fs::remove_all(dir, ec);
  }
}

// ProjectRoot, Active and Changes keep their defaults here, and Created stays empty when the time
// file cannot be read.
ShadowSessionInfo ReadSessionInfo(const std::string& sessionsDir, const std::string& id) {
  ShadowSessionInfo info;
  info.ID = id;
  const std::string dir = sessionsDir + "/" + id;
  info.WorkspacePath = dir + "/workspace";
  if (auto text = base::ReadFile(dir + "/.created_at")) info.Created = std::string(base::TrimSpace(*text));
  std::error_code ec;
  uintmax_t total = 0;
  // The iterator does not descend into linked folders, and with lstat below a link counts with its
  // own size, not its target's.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto s = it->symlink_status(e2);
    if (e2 || fs::is_directory(s)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<uintmax_t>(st.st_size);
  }
  // Bytes to units of 1024 * 1024: 1572864 bytes give 1.5.
  info.SizeMB = static_cast<double>(total) / 1048576.0;
  return info;
}

base::Status DiscardSession(const std::string& workspace) {
  std::error_code ec;
  // A workspace that is already gone is no error, so discarding twice works.
  fs::remove_all(workspace, ec);
  if (ec) return std::unexpected(base::Error("discard: remove " + workspace + ": " + ec.message()));
  const std::string sessionDir = SessionDirOf(workspace);
  auto names = SortedEntries(sessionDir, ec);
  if (ec) return base::Ok();
  // The session folder goes only when nothing but the known bookkeeping is left in it; one unknown
  // entry keeps all of it, and the discard still succeeds.
  for (const auto& n : names)
    if (n != ".created_at" && n != kSnapshotRecordFile && n != base::Base(ApplyBackupDir(workspace))) return base::Ok();
  fs::remove_all(sessionDir, ec);
  return base::Ok();
}

}  // namespace corvd::session
