#pragma once
// A walk of every folder below a root however deep it goes, holding one descriptor at a time:
// each folder is opened from its parent (never through a link), and left through its "..",
// checked to be the parent it came from. A folder met again on its own way down (a bind mount
// of an ancestor) is not entered twice. Paths can grow past what a system call takes; the
// visitor works on the folder's descriptor.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace corvd::sandbox {

struct FolderEntry {
  std::string name;
  unsigned char type = 0;  // DT_DIR, DT_REG, DT_LNK, ... (never DT_UNKNOWN)
};

struct FolderVisit {
  int fd = -1;       // the folder, open for reading
  std::string path;  // as reached from the root
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<FolderEntry> entries;
};

// Given each folder, top first; adds to skip the names of subfolders not to enter. The visitor
// may rename entries of the folder (the walk enters none it did not list).
using FolderVisitor = std::function<void(const FolderVisit&, std::vector<std::string>& skip)>;

struct WalkOptions {
  // Folders of this user that it may not read or search are opened for the walk (their mode
  // widened for the owner) and given their mode back when it leaves them.
  bool openOwnFolders = false;
};

void WalkFolders(const std::string& root, const FolderVisitor& visit, WalkOptions options = {});

// The entries of the folder open at fd (which stays open); false when it cannot be read.
bool ListEntries(int fd, std::vector<FolderEntry>& out);

// "/proc/self/fd/<fd>/<name>": a path to an entry of an open folder that system calls taking
// paths accept however deep the folder lies.
std::string EntryPath(int fd, const std::string& name);

}  // namespace corvd::sandbox
