/*
 * Prepares and guards the data folder: a copy of the legacy folder on first use, a check for write
 * access, a lock that admits one instance, and the port file. The copy passes its first failure up
 * through copyFile and CopyTree to migrateDataDirIfNeeded, which logs it and returns nothing. That
 * migration must run before anything creates the new folder, because a folder that exists counts
 * as already migrated.
 */
#include "cmd/corvd/datadir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {
namespace {

constexpr const char* kLegacyDBName = "quillmere.db";
constexpr const char* kDBName = "corvd.db";

// Walks the tree in lexical order without following links; stops at the first failure.
base::Status CopyTree(const fs::path& from, const fs::path& to, const fs::path& rel) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error code is tested before the end iterator, so a listing that breaks off midway is
  // reported below instead of passing for a complete one.
  for (fs::directory_iterator it(from / rel, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::Fail("open " + (from / rel).string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    fs::path relPath = rel / e.path().filename();
    // relPath is relative to the root of the tree, so only a top-level "quillmere.db" becomes
    // "corvd.db"; "sub/quillmere.db" keeps its name.
    fs::path dstRel = relPath == kLegacyDBName ? fs::path(kDBName) : relPath;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0)
      return std::unexpected(base::ErrnoError("lstat " + e.path().string(), errno));
    if (S_ISDIR(st.st_mode)) {
      // A directory that is already there is accepted and filled, though its mode is left as it
      // was.
      if (::mkdir((to / dstRel).c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
        return std::unexpected(base::ErrnoError("mkdir " + (to / dstRel).string(), errno));
      // Recurses with the source's relative path, not dstRel, because the same path is used to
      // read the next level.
      if (auto r = CopyTree(from, to, relPath); !r) return r;
    } else {
      if (auto r = copyFile(e.path().string(), (to / dstRel).string(), st.st_mode & 07777); !r) return r;
    }
  }
  return {};
}

}  // namespace

// Replaces dst's content and gives it exactly the given mode. On failure a partly written dst is
// left behind; the migration clears it by removing the whole new folder.
base::Status copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail("open src " + src + ": " + base::ErrnoError("open " + src, errno).Message());
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int err = errno;
    ::close(in);
    return base::Fail("create dst " + dst + ": " + base::ErrnoError("open " + dst, err).Message());
  }
  base::Status result;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = base::Failf("copy {} -> {}: {}", src, dst, base::ErrnoError("read " + src, errno).Message());
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    // A write may take fewer bytes than asked: with n = 65536 and a first write of 4096, off
    // becomes 4096 and the next call offers the remaining 61440.
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = base::Failf("copy {} -> {}: {}", src, dst, base::ErrnoError("write " + dst, errno).Message());
        break;
      }
      off += w;
    }
    if (!result) break;
  }
  // The mode given to open is cut by the umask and ignored for an existing file, so the wanted
  // mode is set here, once the content is complete.
  if (result && ::fchmod(out, mode) != 0)
    result = base::Fail("chmod " + dst + ": " + base::ErrnoError("chmod " + dst, errno).Message());
  ::close(in);
  ::close(out);
  return result;
}

void migrateDataDirIfNeeded(const std::string& newDir, const std::string& legacyDir) {
  struct stat st {};
  if (::stat(newDir.c_str(), &st) == 0) return;
  if (::stat(legacyDir.c_str(), &st) != 0) return;
  if (auto r = base::MkdirAll(newDir, 0700); !r) {
    base::log::Printf("corvd: migration warning: could not create {}: {}", newDir, r.error().Message());
    return;
  }
  if (auto r = CopyTree(legacyDir, newDir, fs::path()); !r) {
    base::log::Printf("corvd: migration warning: copy failed: {} — removing partial {} for retry", r.error().Message(),
                      newDir);
    // A partial folder left here would pass the existence check at the next start and end the
    // migration for good. The error code keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove_all(newDir, ec);
    return;
  }
  base::log::Printf("corvd: migrated data from {} to {}", legacyDir, newDir);
  base::log::Printf("corvd: old data preserved at {} — delete when ready", legacyDir);
}

// On success the returned function owns the descriptor and must be called exactly once: dropping
// it uncalled keeps the lock until the process ends, and a second call would act on a descriptor
// number that may since belong to another file. The lock is on the open file, not on its
// existence, so a lock file left on disk blocks nobody.
base::Result<std::function<void()>> acquireSingletonLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("open " + path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    base::Error e = base::ErrnoError("lock " + path, err);
    // Held by a live process: the one case that means another instance runs.
    if (err == EWOULDBLOCK) e = base::Error(e.Message(), base::ErrorKind::Busy);
    return std::unexpected(e);
  }
  return std::function<void()>([fd] {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

base::Status CheckWritableDir(const std::string& dir) {
  // Creating files in a folder takes both write and search permission. AT_EACCESS tests the
  // effective user, the same one the message below names.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return std::unexpected(base::ErrnoError("access " + dir, errno));
  return {};
}

std::string UnwritableDataDir(const std::string& dir, const base::Error& why) {
  std::string owner;
  struct stat st {};
  // When the folder cannot be examined, the owner clause is left out and the rest of the advice
  // still stands.
  if (::stat(dir.c_str(), &st) == 0)
    owner = fmt::format(" (it belongs to uid {} with mode {:04o}; this is uid {})", st.st_uid, st.st_mode & 07777,
                        ::geteuid());
  return "corvd: the data folder " + dir + " cannot be written: " + why.Message() +
         "\n       The store, the lock and the log live there: make the folder writable for this user" + owner +
         ", then run: corvd serve";
}

void RemoveStalePortFile(const std::string& path) {
  (void)::unlink(path.c_str());
}

base::Status WritePortFile(const std::string& path, int port) {
  return base::WriteFileAtomic(path, std::to_string(port), 0600);
}

// Returns the trimmed text without checking that it is a port; a missing, unreadable or blank file
// gives "".
std::string ReadPortFile(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return "";
  std::string s = *content;
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // For " 8765\n", b is 1 and the last kept character is at 4, so four characters remain: "8765".
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace corvd::cmd
