#include "sandbox/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

namespace corvd::sandbox {

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kOwnerAll = S_IRWXU;

unsigned char TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  return S_ISCHR(mode) ? DT_CHR : DT_BLK;
}

struct Frame {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> subfolders;
  size_t next = 0;
  bool restore = false;  // the folder's mode was widened for the walk
  mode_t mode = 0;
};

// Opens the subfolder name of the folder at parent; with own, one of ours that may not be
// opened gets read and search for the owner first (restore says its mode to put back).
int OpenSubfolder(int parent, const std::string& name, bool own, bool& restore, mode_t& mode) {
  int fd = ::openat(parent, name.c_str(), kOpenFolder);
  if (fd >= 0 || errno != EACCES || !own) return fd;
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || ::fchmodat(parent, name.c_str(), st.st_mode | kOwnerAll, 0) != 0)
    return -1;
  restore = true;
  mode = st.st_mode & 07777;
  fd = ::openat(parent, name.c_str(), kOpenFolder);
  if (fd < 0) {
    (void)::fchmodat(parent, name.c_str(), mode, 0);
    restore = false;
  }
  return fd;
}

}  // namespace

bool ListEntries(int fd, std::vector<FolderEntry>& out) {
  const int copy = ::dup(fd);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = TypeOf(st.st_mode);
    }
    out.push_back({n, type});
  }
  ::closedir(d);
  return true;
}

std::string EntryPath(int fd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(fd) + "/" + name;
}

void WalkFolders(const std::string& root, const FolderVisitor& visit, WalkOptions options) {
  int fd = ::open(root.c_str(), kOpenFolder);
  if (fd < 0) return;
  std::vector<Frame> stack;
  std::set<std::pair<dev_t, ino_t>> onTheWay;
  // Enters the folder open at fd: its entries to the visitor, its subfolders onto the stack.
  auto enter = [&](Frame frame) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    frame.dev = st.st_dev;
    frame.ino = st.st_ino;
    // A folder we may open but not search: its mode is widened as well.
    if (options.openOwnFolders && (st.st_mode & S_IXUSR) == 0 && st.st_uid == ::geteuid() && !frame.restore &&
        ::fchmod(fd, st.st_mode | kOwnerAll) == 0) {
      frame.restore = true;
      frame.mode = st.st_mode & 07777;
    }
    FolderVisit v;
    v.fd = fd;
    v.path = frame.path;
    v.dev = frame.dev;
    v.ino = frame.ino;
    (void)ListEntries(fd, v.entries);
    std::vector<std::string> skip;
    visit(v, skip);
    for (const auto& e : v.entries)
      if (e.type == DT_DIR && std::find(skip.begin(), skip.end(), e.name) == skip.end())
        frame.subfolders.push_back(e.name);
    onTheWay.insert({frame.dev, frame.ino});
    stack.push_back(std::move(frame));
    return true;
  };
  if (!enter(Frame{root})) {
    ::close(fd);
    return;
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.subfolders.size()) {
      const std::string name = top.subfolders[top.next++];
      Frame child;
      child.path = top.path == "/" ? "/" + name : top.path + "/" + name;
      const int sub = OpenSubfolder(fd, name, options.openOwnFolders, child.restore, child.mode);
      if (sub < 0) continue;
      struct stat st {};
      if (::fstat(sub, &st) != 0 || onTheWay.contains({st.st_dev, st.st_ino})) {
        if (child.restore) (void)::fchmod(sub, child.mode);
        ::close(sub);
        continue;
      }
      ::close(fd);
      fd = sub;
      if (!enter(std::move(child))) break;
      continue;
    }
    // Leaving the folder: back to its parent through "..", which must be the one it came from.
    const int parent = stack.size() > 1 ? ::openat(fd, "..", kOpenFolder) : -1;
    if (top.restore) (void)::fchmod(fd, top.mode);
    onTheWay.erase({top.dev, top.ino});
    ::close(fd);
    fd = parent;
    stack.pop_back();
    if (stack.empty()) break;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != stack.back().dev || st.st_ino != stack.back().ino) {
      // Moved meanwhile: what is left of the walk can no longer be found the same way.
      break;
    }
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace corvd::sandbox
