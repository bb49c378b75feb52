/*
 * Walks each folder tree through directory descriptors and unlinks the symbolic links whose change
 * time is recent enough, collecting their paths. Folders that cannot be opened are skipped, so the
 * result lists only what was really removed.
 */
#include "sandbox/state_links.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvd::sandbox {

namespace {

std::string Child(const std::string& path, const std::string& name) {
  std::string child = path;
  child.append("/").append(name);
  return child;
}

// The data folders hold sessions' transcripts and the like, a few levels deep; the bound keeps a
// hostile nesting from holding up the end.
constexpr int kMaxDepth = 64;

// Takes ownership of dirFd: closedir releases it, or the explicit close when fdopendir fails.
void Walk(int dirFd, const std::string& path, std::time_t since, int depth, std::vector<std::string>& removed) {
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return;
  }
  // Names are gathered first, so nothing is unlinked while the directory is still being read.
  std::vector<std::string> folders, links;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st {};
    // Links need a stat for their change time, and some file systems report no type at all.
    if (type == DT_UNKNOWN || type == DT_LNK) {
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    // Whole seconds, inclusive: with since 1000, a link changed at 1000 goes and one at 999 stays.
    if (type == DT_LNK && st.st_ctime >= since) links.push_back(name);
    if (type == DT_DIR) folders.push_back(name);
  }
  for (const auto& name : links)
    if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0) removed.push_back(Child(path, name));
  if (depth < kMaxDepth)
    for (const auto& name : folders) {
      // O_NOFOLLOW makes this fail if the folder was swapped for a link after it was listed.
      int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) Walk(sub, Child(path, name), since, depth + 1, removed);
    }
  ::closedir(d);
}

}  // namespace

std::vector<std::string> RemoveLinksMadeSince(const std::vector<std::string>& folders, std::time_t since) {
  std::vector<std::string> removed;
  for (const auto& f : folders) {
    int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) Walk(fd, f, since, 0, removed);
  }
  return removed;
}

}  // namespace corvd::sandbox
