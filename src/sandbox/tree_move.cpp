/*
 * Moves by copying and then deleting, with each call made relative to an open folder. CopyEntry
 * reads the type without following links and passes files to CopyFile and folders to CopyFolder,
 * which calls CopyEntry again for each child; the first failure ends the whole copy. RemoveEntry
 * serves both ends: the destination name after a failed copy, the source after a complete one. So
 * nothing is deleted from the source before its copy is whole.
 */
#include "sandbox/tree_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/fd.hpp"
#include "sandbox/folder_walk.hpp"

namespace corvd::sandbox {

namespace {

// A folder of ours opened for reading even when its mode denies it (the mode is widened for the
// owner; a folder that is moved does not need it back).
base::UniqueFd OpenFolder(int at, const std::string& name) {
  base::UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Only a refused permission is worth a second try; on other errors the empty descriptor goes
  // back as it is.
  if (fd || (errno != EACCES && errno != EPERM)) return fd;
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fd;
  // The mask drops the file type bits, and the owner's three bits are added to the rest: 0055
  // becomes 0755.
  if (::fchmodat(at, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) != 0) return fd;
  return base::UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool CopyFile(int from, const std::string& name, const struct stat& st, int to, const std::string& as) {
  // O_NONBLOCK keeps the open from waiting for a writer should the name have become a FIFO since
  // it was looked at.
  base::UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in && (errno == EACCES || errno == EPERM) && st.st_uid == ::geteuid() &&
      ::fchmodat(from, name.c_str(), (st.st_mode & 07777) | S_IRUSR, 0) == 0)
    in.Reset(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return false;
  // Kept for the owner alone: nothing set aside is meant to run.
  base::UniqueFd out(::openat(to, as.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A write may take less than it was given: if 4096 of 65536 bytes go out, the next one starts
    // at buf + 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.Get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

bool CopyEntry(int from, const std::string& name, int to, const std::string& as, int depth);

bool CopyFolder(int from, const std::string& name, int to, const std::string& as, int depth) {
  base::UniqueFd src = OpenFolder(from, name);
  if (!src || ::mkdirat(to, as.c_str(), 0700) != 0) return false;
  base::UniqueFd dst(::openat(to, as.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<FolderEntry> entries;
  if (!dst || !ListEntries(src.Get(), entries)) return false;
  for (const auto& e : entries)
    if (!CopyEntry(src.Get(), e.name, dst.Get(), e.name, depth + 1)) return false;
  return true;
}

bool CopyEntry(int from, const std::string& name, int to, const std::string& as, int depth) {
  struct stat st {};
  if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    // One byte more than the reported length, so that a filled buffer reveals a cut-off target:
    // for a size of 11, a result of 11 passes and 12 fails. A link that reports size 0 gets room
    // for 4096.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
    target.resize(static_cast<size_t>(n));
    return ::symlinkat(target.c_str(), to, as.c_str()) == 0;
  }
  if (S_ISREG(st.st_mode)) return CopyFile(from, name, st, to, as);
  // The count starts at 0 in MoveAcross, so folders at depths 0 to 255 are copied and one at 256
  // fails the move. Each level keeps two descriptors open meanwhile.
  if (S_ISDIR(st.st_mode)) return depth < 256 && CopyFolder(from, name, to, as, depth);
  // A FIFO, socket or device holds nothing to keep; it goes with the rest.
  return true;
}

bool RemoveEntry(int at, const std::string& name) {
  struct stat st {};
  // An entry that is already gone counts as removed.
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT;
  // Depth first with one descriptor a level: a folder of ours that denies writing is opened for it.
  base::UniqueFd fd = OpenFolder(at, name);
  if (!fd) return false;
  // A folder with mode 0500 opens at the first try but refuses to have its entries unlinked. A
  // failure here is ignored because it shows when the children are removed.
  if (st.st_uid == ::geteuid()) (void)::fchmod(fd.Get(), (st.st_mode & 07777) | S_IRWXU);
  std::vector<FolderEntry> entries;
  if (!ListEntries(fd.Get(), entries)) return false;
  bool ok = true;
  // The call stands before ok, so one child that cannot be removed does not keep its siblings from
  // being tried.
  for (const auto& e : entries) ok = RemoveEntry(fd.Get(), e.name) && ok;
  fd.Reset();
  return ok && ::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

bool MoveAcross(int from, const std::string& name, int to, const std::string& as) {
  if (!CopyEntry(from, name, to, as, 0)) {
    (void)RemoveEntry(to, as);
    return false;
  }
  return RemoveEntry(from, name);
}

}  // namespace corvd::sandbox
