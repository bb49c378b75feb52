#include "sandbox/set_aside.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.hpp"
#include "base/random.hpp"

namespace corvd::sandbox {

namespace {

bool Contains(const std::vector<FileId>& v, const FileId& id) {
  return std::binary_search(v.begin(), v.end(), id);
}

// Renames name in the folder at fd to a free name that says why; a folder of ours that may not
// be written gets write and search for the owner for the rename, and its mode back.
std::string RenameAside(int fd, const std::string& name) {
  auto attempt = [&]() -> std::string {
    for (int tries = 0; tries < 16; ++tries) {
      std::string to = name + kSetAsideMark + base::RandomHex(4);
      if (::renameat2(fd, name.c_str(), fd, to.c_str(), RENAME_NOREPLACE) == 0) return to;
      if (errno != EEXIST) return {};
    }
    return {};
  };
  std::string to = attempt();
  if (!to.empty() || (errno != EACCES && errno != EPERM)) return to;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(fd, st.st_mode | S_IWUSR | S_IXUSR) != 0) return {};
  to = attempt();
  (void)::fchmod(fd, st.st_mode & 07777);
  return to;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

SetAsideReport SetAsideMade(const std::vector<std::string>& roots, const KnownEntries& knownIn,
                            const std::vector<FileId>& setAsideIn, const std::function<void(const FileId&)>& before) {
  std::vector<FileId> known = knownIn.ids, setAside = setAsideIn;
  std::sort(known.begin(), known.end());
  std::sort(setAside.begin(), setAside.end());
  SetAsideReport report;
  WalkOptions options;
  options.openOwnFolders = true;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    WalkFolders(
        root,
        [&](const FolderVisit& v, std::vector<std::string>& skip) {
          // What an earlier walk set aside is not entered again.
          for (const auto& e : v.entries)
            if (e.type == DT_DIR && e.name.find(kSetAsideMark) != std::string::npos)
              if (auto id = FileIdAt(v.fd, e.name); id && Contains(setAside, *id)) skip.push_back(e.name);
          for (const auto& c : CountingEntries(v)) {
            auto id = FileIdAt(v.fd, c.name);
            if (c.name.empty()) {
              // A folder made to look like a git folder (it may hold the user's files too): its HEAD
              // goes aside, and git no longer takes it for one. Nothing in it is entered.
              for (const auto& e : v.entries) skip.push_back(e.name);
              if (!id || Contains(known, *id)) continue;
              if (auto to = RenameAside(v.fd, "HEAD"); !to.empty())
                report.moved.push_back(Join(v.path, "HEAD") + " -> " + to);
              else
                report.failed.push_back(Join(v.path, "HEAD"));
              continue;
            }
            skip.push_back(c.name);
            // A link known at the start, linked again elsewhere, leads elsewhere from there.
            struct stat st {};
            const bool relinked =
                ::fstatat(v.fd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
                st.st_nlink > 1 &&
                std::find(knownIn.links.begin(), knownIn.links.end(), Join(v.path, c.name)) == knownIn.links.end();
            if (!id || (Contains(known, *id) && !relinked)) continue;
            if (!Contains(setAside, *id)) {
              if (before) before(*id);
              setAside.insert(std::upper_bound(setAside.begin(), setAside.end(), *id), *id);
            }
            if (auto to = RenameAside(v.fd, c.name); !to.empty())
              report.moved.push_back(Join(v.path, c.name) + " -> " + to);
            else
              report.failed.push_back(Join(v.path, c.name));
          }
        },
        options);
  }
  return report;
}

}  // namespace corvd::sandbox
