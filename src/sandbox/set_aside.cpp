#include "sandbox/set_aside.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/real_path.hpp"
#include "sandbox/project_files.hpp"
#include "sandbox/tree_move.hpp"

namespace corvd::sandbox {

namespace {

bool Contains(const std::vector<FileId>& v, const FileId& id) {
  return std::binary_search(v.begin(), v.end(), id);
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folder what is set aside goes to, opened when first needed; -1 when there is none.
class Keep {
 public:
  explicit Keep(std::string path) : path_(std::move(path)) {}
  int Fd() {
    if (!tried_ && !path_.empty()) {
      tried_ = true;
      if (base::MkdirAll(path_, 0700))
        fd_.Reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return fd_ ? fd_.Get() : -1;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool tried_ = false;
  base::UniqueFd fd_;
};

// Renames name in the folder at fd to a free name that says why, into the folder at to (the same
// folder when to is fd); errno tells why not.
std::string RenameInto(int fd, const std::string& name, int to) {
  for (int tries = 0; tries < 16; ++tries) {
    std::string as = name + kSetAsideMark + base::RandomHex(4);
    if (::renameat2(fd, name.c_str(), to, as.c_str(), RENAME_NOREPLACE) == 0) return as;
    if (errno != EEXIST) return {};
  }
  return {};
}

// Moves name out of the folder at fd into keep, or renames it within its folder when it cannot go
// there (another file system). A folder of ours that may not be written gets write and search for
// the owner for the rename, and its mode back; so does a folder moved elsewhere (its ".." changes).
// The new path, or the new name within its folder; "" when neither worked.
std::string MoveAside(int fd, const std::string& name, Keep& keep) {
  auto attempt = [&]() -> std::string {
    if (const int k = keep.Fd(); k >= 0) {
      if (auto as = RenameInto(fd, name, k); !as.empty()) return keep.Path() + "/" + as;
      if (errno != EXDEV) return {};
      // Another file system: copied there and removed here, so that nothing stays in the project.
      const std::string as = name + kSetAsideMark + base::RandomHex(4);
      if (MoveAcross(fd, name, k, as)) return keep.Path() + "/" + as;
    }
    return RenameInto(fd, name, fd);
  };
  std::string to = attempt();
  if (!to.empty() || (errno != EACCES && errno != EPERM)) return to;
  struct stat parent {
  }, self{};
  const uid_t me = ::geteuid();
  if (::fstat(fd, &parent) != 0 || parent.st_uid != me) return {};
  const bool widenSelf = ::fstatat(fd, name.c_str(), &self, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(self.st_mode) &&
                         self.st_uid == me && ::fchmodat(fd, name.c_str(), self.st_mode | S_IWUSR | S_IXUSR, 0) == 0;
  if (::fchmod(fd, parent.st_mode | S_IWUSR | S_IXUSR) != 0) {
    if (widenSelf) (void)::fchmodat(fd, name.c_str(), self.st_mode & 07777, 0);
    return {};
  }
  to = attempt();
  (void)::fchmod(fd, parent.st_mode & 07777);
  if (widenSelf)
    (void)::chmod((to.empty() || !to.starts_with("/") ? EntryPath(fd, to.empty() ? name : to) : to).c_str(),
                  self.st_mode & 07777);
  return to;
}

// Whether the entry came after the session ended (its birth time where the file system keeps
// one, else its last change), or, for one of the start, changed after it: the user's, not judged.
bool AfterEnd(int fd, const std::string& name, int64_t endedNs, bool changed) {
  if (endedNs <= 0) return false;
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(fd, name.c_str(), flags, STATX_BTIME | STATX_CTIME, &sx) != 0) return false;
  auto ns = [](const struct statx_timestamp& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  if (!changed && (sx.stx_mask & STATX_BTIME)) return ns(sx.stx_btime) > endedNs;
  return ns(sx.stx_ctime) > endedNs;
}

const ObeyedFile* StartEntry(const std::vector<ObeyedFile>& obeyed, const std::string& path) {
  auto it = std::lower_bound(obeyed.begin(), obeyed.end(), path,
                             [](const ObeyedFile& f, const std::string& p) { return f.path < p; });
  return it != obeyed.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

SetAsideReport SetAsideMade(const std::vector<std::string>& roots, const KnownEntries& knownIn,
                            const std::vector<FileId>& setAsideIn, const std::function<void(const FileId&)>& before,
                            const std::string& keepFolder, int64_t endedNs) {
  std::vector<FileId> known = knownIn.ids, setAside = setAsideIn;
  const ProjectFileTable table{knownIn.table};
  std::vector<ObeyedFile> obeyed = knownIn.obeyed;
  std::sort(obeyed.begin(), obeyed.end());
  std::sort(known.begin(), known.end());
  std::sort(setAside.begin(), setAside.end());
  std::vector<KnownGovernance> governance = knownIn.governance;
  std::sort(governance.begin(), governance.end());
  Keep keep(keepFolder);
  SetAsideReport report;
  WalkOptions options;
  options.openOwnFolders = true;
  auto setAsideOne = [&](const FolderVisit& v, const std::string& name, const FileId& id, bool changed = false) {
    if (!Contains(setAside, id)) {
      if (before) before(id);
      setAside.insert(std::upper_bound(setAside.begin(), setAside.end(), id), id);
    }
    if (auto to = MoveAside(v.fd, name, keep); !to.empty())
      (changed ? report.changed : report.moved).push_back(Join(v.path, name) + " -> " + to);
    else
      report.failed.push_back(Join(v.path, name));
  };
  // The entries of the table where the agent could write: one made during the session goes, and
  // one of the start whose content was changed in place (through another name of it); one the user
  // replaced under its name outside (an editor's save, sed -i) stays, and so does what the sandbox
  // kept read-only (only the user could change it). A made governance entry is told below.
  auto obeyedEntries = [&](const FolderVisit& v, std::vector<std::string>& skip) {
    const std::string folderName = base::Base(v.path);
    for (const auto& e : v.entries) {
      if (e.name == ".git" || e.name.find(kSetAsideMark) != std::string::npos) continue;
      if (!ObeyedEntry(table, folderName, e.name, e.type == DT_DIR)) continue;
      if (e.type == DT_DIR) skip.push_back(e.name);
      const std::string path = Join(v.path, e.name);
      if (std::binary_search(knownIn.readOnlyFiles.begin(), knownIn.readOnlyFiles.end(), path) ||
          BelowAny(path, knownIn.readOnlyFolders))
        continue;
      const ObeyedFile* start = StartEntry(obeyed, path);
      struct stat st {};
      if (::fstatat(v.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!start) {
        if (IsGovernanceName(e.name) || AfterEnd(v.fd, e.name, endedNs, false)) continue;
      } else if (st.st_dev != start->dev || st.st_ino != start->ino || ContentDigestAt(v.fd, e.name) == start->digest ||
                 AfterEnd(v.fd, e.name, endedNs, true)) {
        continue;
      }
      if (auto id = FileIdAt(v.fd, e.name)) setAsideOne(v, e.name, *id, start != nullptr);
    }
  };
  for (const auto& root : roots) {
    if (root.empty()) continue;
    WalkFolders(
        base::LexicalPath(root),
        [&](const FolderVisit& v, std::vector<std::string>& skip) {
          // What an earlier walk set aside in its folder is not entered again.
          for (const auto& e : v.entries)
            if (e.type == DT_DIR && e.name.find(kSetAsideMark) != std::string::npos)
              if (auto id = FileIdAt(v.fd, e.name); id && Contains(setAside, *id)) skip.push_back(e.name);
          if (!table.rows.empty() && BelowAny(v.path, knownIn.tableRoots)) obeyedEntries(v, skip);
          const auto folderId = FileIdAt(v.fd, "");
          for (const auto& c : CountingEntries(v)) {
            if (c.name.empty()) {
              // A folder git takes for a git folder (it may hold the user's files too): made during
              // the session, its HEAD goes aside, and git no longer takes it for one. Its other
              // entries are walked on like any folder's.
              if (!folderId || Contains(known, *folderId) || AfterEnd(v.fd, "HEAD", endedNs, false)) continue;
              if (auto head = FileIdAt(v.fd, "HEAD")) setAsideOne(v, "HEAD", *head);
              continue;
            }
            skip.push_back(c.name);
            auto id = FileIdAt(v.fd, c.name);
            if (!id) continue;
            // A governance entry of the start, however the user replaced it in its folder.
            if (!c.repository && folderId &&
                std::binary_search(governance.begin(), governance.end(),
                                   KnownGovernance{Join(v.path, c.name), *folderId}))
              continue;
            // A link known at the start, linked again elsewhere, leads elsewhere from there.
            struct stat st {};
            const bool relinked =
                ::fstatat(v.fd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
                st.st_nlink > 1 &&
                std::find(knownIn.links.begin(), knownIn.links.end(), Join(v.path, c.name)) == knownIn.links.end();
            if ((Contains(known, *id) && !relinked) || AfterEnd(v.fd, c.name, endedNs, false)) continue;
            setAsideOne(v, c.name, *id);
          }
        },
        options);
  }
  return report;
}

}  // namespace corvd::sandbox
