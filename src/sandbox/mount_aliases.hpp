#pragma once
// A folder is shown wherever its file system is mounted again: a bind of /home, an automount
// alias, a second mount of the same device. Hiding it at one path hides it there only; these
// find every other place the mount table shows it, so that it is hidden by what it is.
#include <string>
#include <vector>

namespace corvd::sandbox {

// One line of /proc/self/mountinfo: the device ("major:minor"), the folder of its file system the
// mount shows, and where.
struct MountEntry {
  std::string device;
  std::string root;
  std::string mountPoint;
};

// The mount table's text, its paths unescaped ("\040" and the like). Lines it cannot read are left out.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// Where else the mounts show the folder at path (real, on device): the mount point of each other
// mount whose root holds it, with the rest of the way appended; and the mount point of each
// mount that shows only a part of it. Candidates only: the caller checks each is the folder.
struct MountAlias {
  std::string path;
  bool whole = true;  // the folder itself, not a part of it
};
std::vector<MountAlias> MountAliasCandidates(const std::string& path, const std::string& device,
                                             const std::vector<MountEntry>& mounts);

// The other paths that show the folder at path (real), each checked by its device and inode (a
// part of it by its device), from /proc/self/mountinfo. Empty when the table cannot be read.
std::vector<std::string> OtherPathsOf(const std::string& path);

}  // namespace corvd::sandbox
