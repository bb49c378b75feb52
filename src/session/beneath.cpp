/*
 * Opens, reads, writes, removes and examines files under a root folder without following symbolic
 * links below that root. Each file operation splits its relative path, lets OpenDirBeneath walk
 * the folders one by one, and acts on the last name relative to the descriptor it gets back. Since
 * each step starts from an open descriptor, a folder exchanged for a link during the walk does not
 * redirect it. The root itself is opened by its plain path, so links in that path are followed.
 */
#include "session/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/random.hpp"

namespace corvd::session {

namespace {

base::Error Sys(const std::string& op, const std::string& path, int err) {
  // A missing path keeps its own error kind, so callers can tell it from other failures.
  return base::Error(op + " " + path + ": " + std::strerror(err),
                     err == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::Unknown);
}

// "a/b/c" gives "a/b" and "c"; a bare name gives an empty folder, which OpenDirBeneath takes as
// the root itself.
std::pair<std::string, std::string> Split(const std::string& rel) {
  auto pos = rel.rfind('/');
  if (pos == std::string::npos) return {"", rel};
  return {rel.substr(0, pos), rel.substr(pos + 1)};
}

}  // namespace

mode_t NewFileMode() {
  // umask returns the old mask only when a new one is set, so it is put back at once. A mask of
  // 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

base::Result<base::UniqueFd> OpenDirBeneath(const std::string& root, const std::string& rel, bool create,
                                            mode_t dirMode) {
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (!create || errno != ENOENT) return std::unexpected(Sys("open", root, errno));
    if (auto st = base::MkdirAll(root, dirMode); !st) return std::unexpected(st.error());
    fd = base::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(Sys("open", root, errno));
  }
  std::string done = root;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    start = end + 1;
    // "a//./b" opens a, then b. A ".." is refused next, because openat would climb with it.
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(base::Error("path leaves its folder: " + rel));
    done += "/" + part;
    int next = ::openat(fd.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have made the folder in between; the second
      // openat still refuses anything but a real folder.
      if (::mkdirat(fd.Get(), part.c_str(), dirMode) != 0 && errno != EEXIST)
        return std::unexpected(Sys("mkdir", done, errno));
      next = ::openat(fd.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A link in the path is reported as "not a directory", whichever of the two errors the system
    // gave.
    if (next < 0) return std::unexpected(Sys("open", done, errno == ELOOP ? ENOTDIR : errno));
    fd = base::UniqueFd(next);
  }
  return fd;
}

base::Result<std::string> ReadFileBeneath(const std::string& root, const std::string& rel) {
  auto [dir, name] = Split(rel);
  auto d = OpenDirBeneath(root, dir, false, 0);
  if (!d) return std::unexpected(d.error());
  const std::string path = root + "/" + rel;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  base::UniqueFd fd(::openat(d->Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(Sys("open", path, errno));
  return base::ReadRegularFd(fd.Get(), path);
}

// The data goes to a temporary file in the target's own folder and is then renamed over the
// target, so a reader sees the old content or the new, not a part. A link standing at the target
// is replaced, not written through. Once the temporary file exists, each failure removes it.
base::Status WriteFileBeneath(const std::string& root, const std::string& rel, std::string_view data, mode_t mode,
                              mode_t dirMode) {
  auto [dir, name] = Split(rel);
  auto d = OpenDirBeneath(root, dir, true, dirMode);
  if (!d) return std::unexpected(d.error());
  const std::string tmp = "." + name + ".tmp-" + base::RandomHex(6);
  base::UniqueFd fd(::openat(d->Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(Sys("open", root + "/" + rel, errno));
  auto fail = [&](const char* op, int err) {
    ::unlinkat(d->Get(), tmp.c_str(), 0);
    return std::unexpected(Sys(op, root + "/" + rel, err));
  };
  // The mode given to openat is cut by the umask; this sets the exact bits. Under a mask of 077,
  // 0644 would otherwise end as 0600.
  if (::fchmod(fd.Get(), mode) != 0) return fail("chmod", errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd.Get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Closed before the rename, so an error reported only at close leaves the old file in place.
  if (auto c = fd.Close(); !c) return fail("close", EIO);
  if (::renameat(d->Get(), tmp.c_str(), d->Get(), name.c_str()) != 0) return fail("rename", errno);
  return base::Ok();
}

base::Status RemoveFileBeneath(const std::string& root, const std::string& rel) {
  auto [dir, name] = Split(rel);
  auto d = OpenDirBeneath(root, dir, false, 0);
  if (!d) return std::unexpected(d.error());
  // Without AT_REMOVEDIR a folder is refused, and a link is removed itself, not its target.
  if (::unlinkat(d->Get(), name.c_str(), 0) != 0) return std::unexpected(Sys("remove", root + "/" + rel, errno));
  return base::Ok();
}

// Gives nullopt for a missing file and for any other failure alike. A link is described as a link,
// so a caller's test for a regular file fails on it.
std::optional<struct stat> StatBeneath(const std::string& root, const std::string& rel) {
  auto [dir, name] = Split(rel);
  auto d = OpenDirBeneath(root, dir, false, 0);
  if (!d) return std::nullopt;
  struct stat st {};
  if (::fstatat(d->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

}  // namespace corvd::session
