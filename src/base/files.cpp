/*
 * Reads, creates and replaces files and makes folders by direct system calls, with errors that
 * name the operation and the path. A replacement follows a fixed order: create a temporary file,
 * set its mode, write, sync, close, rename, then sync the folder. A failure before the rename is
 * done removes the temporary file and leaves the target as it was.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/random.hpp"

namespace corvd::base {

namespace {

std::unexpected<Error> PathFail(std::string_view op, std::string_view path, int err) {
  return std::unexpected(ErrnoError(fmt::format("{} {}", op, path), err));
}

// Opens path, creating it with mode 0600 when absent. The mode is set on our own new
// file only; an existing file keeps the mode its owner gave it.
Result<UniqueFd> OpenPrivate(const std::string& path, int flags) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_EXCL makes this open succeed only when it creates the file, which is how the code knows
    // the mode is its own to set.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      UniqueFd file(fd);
      if (::fchmod(fd, 0600) != 0) return PathFail("chmod", path, errno);
      return file;
    }
    if (errno != EEXIST) return PathFail("open", path, errno);
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != ENOENT) return PathFail("open", path, errno);
    // Removed between the two opens: try again.
  }
  // A symbolic link without a target ends here: the exclusive open counts the link as existing,
  // and the plain open finds nothing behind it, on each of the eight attempts.
  return PathFail("open", path, ENOENT);
}

// Flushes the folder entry so that a finished rename can outlast a crash.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is done either way
  ::close(fd);
}

}  // namespace

std::string Dir(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // "/b" leaves an empty part, which means the root; "a//b" gives "a".
  return dir.empty() ? "/" : std::string(dir);
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path.empty() ? "." : std::string(path);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = Dir(path);
  // The temporary name stays in the target's folder because rename cannot cross file systems; for
  // "/x/y" it starts "/x/.y.tmp-".
  std::string tmp = fmt::format("{}/.{}.tmp-{}", dir, Base(path), RandomHex(6));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return PathFail("open", tmp, errno);
  UniqueFd file(fd);
  // Callers pass errno as an argument, so its value is fixed before Reset and unlink run.
  auto fail = [&](std::string_view op, int err) {
    file.Reset();
    ::unlink(tmp.c_str());
    return PathFail(op, tmp, err);
  };
  // The umask applied at open, so 0666 may have become 0644; this sets the full value.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Data must reach the disk before the rename, or a crash could leave path naming an empty or
  // partial file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (auto c = file.Close(); !c) {
    ::unlink(tmp.c_str());
    return std::unexpected(Wrap(fmt::format("close {}", tmp), c.error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError(fmt::format("rename {} {}", tmp, path), err));
  }
  SyncDir(dir);
  return Ok();
}

Result<UniqueFd> CreatePrivateFile(const std::string& path) {
  return OpenPrivate(path, O_WRONLY | O_TRUNC);
}

Result<UniqueFd> OpenAppendPrivate(const std::string& path) {
  return OpenPrivate(path, O_WRONLY | O_APPEND);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  // Walk up to the first folder that exists, then create downwards.
  std::vector<std::string> missing;
  std::string cur = path;
  // An empty path skips both loops and succeeds.
  while (!cur.empty()) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PathFail("mkdir", cur, ENOTDIR);
      break;
    }
    // ENOTDIR: some parent is a file; the walk up finds and reports it.
    if (errno != ENOENT && errno != ENOTDIR) return PathFail("mkdir", cur, errno);
    // With a trailing slash the folder is listed twice, as "a/b/" and "a/b"; the second mkdir then
    // meets EEXIST and moves on.
    missing.push_back(cur);
    std::string parent = Dir(cur);
    // Dir returns "/" for "/" and "." for a bare name, so the walk ends at the root or the current
    // folder.
    if (parent == cur || parent == ".") break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      int err = errno;
      struct stat st {};
      // Another process may have made it meanwhile.
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return PathFail("mkdir", *it, err);
    }
    if (::chmod(it->c_str(), mode) != 0) return PathFail("chmod", *it, errno);
  }
  return Ok();
}

namespace {

Result<std::string> ReadToEnd(int fd, std::string_view path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathFail("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathFail("open", path, errno);
  UniqueFd file(fd);
  return ReadToEnd(fd, path);
}

Result<std::string> ReadRegularFd(int fd, std::string_view path) {
  struct stat st {};
  // Checks the descriptor rather than the path, so the file tested is the file read. Reading
  // starts at the current offset, and fd stays open for the caller.
  if (::fstat(fd, &st) != 0) return PathFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Failf("open {}: not a regular file", path);
  return ReadToEnd(fd, path);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // Any stat failure counts as absent, including a parent folder that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined", ErrorKind::NotFound);
  return std::string(home);
}

}  // namespace corvd::base
