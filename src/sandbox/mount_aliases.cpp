/*
 * Turns a folder's path into the other paths where the same file system shows it, working from the
 * text of the mount table. The text is parsed into entries, the path is translated to its place
 * inside its file system, and that place is mapped back out through each entry on the same device.
 * These steps work on strings alone, so the last one calls stat on each candidate and drops those
 * that do not match.
 */
#include "sandbox/mount_aliases.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <sstream>

#include "base/files.hpp"
#include "base/real_path.hpp"

namespace corvd::sandbox {

namespace {

bool IsOctal(char c) {
  return c >= '0' && c <= '7';
}

// The kernel writes space, tab, newline and backslash in a path as three octal digits.
std::string Unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
      // For "\040" this gives 0*64 + 4*8 + 0 = 32, a space; the loop's own step then passes the
      // last digit.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// What follows root in path ("" for root itself, else beginning with '/').
std::string Rest(const std::string& path, const std::string& root) {
  // Cutting one character off "/home" would lose the slash that Join relies on. The caller must
  // already know that path lies under root, as only root's length is used here.
  if (root == "/") return path == "/" ? "" : path;
  return path.substr(root.size());
}

std::string Join(const std::string& mountPoint, const std::string& rest) {
  if (rest.empty()) return mountPoint;
  return mountPoint == "/" ? rest : mountPoint + rest;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    if (device.find(':') == std::string::npos || !root.starts_with("/") || !mountPoint.starts_with("/")) continue;
    // Unescaping waits until the line is split, since a decoded space would break a path into two
    // fields.
    out.push_back({device, Unescape(root), Unescape(mountPoint)});
  }
  return out;
}

std::vector<MountAlias> MountAliasCandidates(const std::string& path, const std::string& device,
                                             const std::vector<MountEntry>& mounts) {
  // The mount the path is reached through: the last with the longest mount point above it.
  const MountEntry* own = nullptr;
  // On equal length the later entry wins, because a mount stacked on the same point covers the
  // earlier one.
  for (const auto& m : mounts)
    if (m.device == device && base::PathUnder(path, m.mountPoint) &&
        (!own || m.mountPoint.size() >= own->mountPoint.size()))
      own = &m;
  if (!own) return {};
  // With root "/data" mounted at "/srv", the path "/srv/a" becomes "/data/a"; a mount of "/data"
  // at "/mnt" then yields "/mnt/a" as whole, and one of "/data/a/b" at "/x" yields "/x" as a part.
  const std::string inFs = Join(own->root, Rest(path, own->mountPoint));
  std::vector<MountAlias> out;
  for (const auto& m : mounts) {
    if (m.device != device) continue;
    MountAlias a;
    if (base::PathUnder(inFs, m.root))
      a = {Join(m.mountPoint, Rest(inFs, m.root)), true};
    else if (base::PathUnder(m.root, inFs))
      a = {m.mountPoint, false};
    else
      continue;
    if (base::PathUnder(a.path, path)) continue;
    if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.path == a.path; }))
      out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> OtherPathsOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  auto text = base::ReadFile("/proc/self/mountinfo");
  if (!text) return {};
  const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::vector<std::string> out;
  for (const auto& a : MountAliasCandidates(path, device, ParseMountInfo(*text))) {
    struct stat other {};
    // Another mount may cover the candidate, so the device found there now has to match too.
    if (::stat(a.path.c_str(), &other) != 0 || other.st_dev != st.st_dev) continue;
    // The folder itself where the whole is shown; a part of it is told by its device alone.
    if (!a.whole || other.st_ino == st.st_ino) out.push_back(a.path);
  }
  return out;
}

}  // namespace corvd::sandbox
