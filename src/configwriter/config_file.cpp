#include "configwriter/config_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "configwriter/write_pause.hpp"
#include "discovery/descriptor_registry.hpp"

namespace fs = std::filesystem;

namespace corvd::configwriter {
namespace {

std::string RandomDigits() {
  std::string raw = base::RandomBytes(4);
  uint32_t n = 0;
  std::memcpy(&n, raw.data(), sizeof n);
  return std::to_string(n);
}

std::unexpected<base::Error> LinkRefused(const std::string& link, const std::string& file) {
  if (link == file) return base::Fail("configwriter: " + file + " is a symbolic link inside the project; left alone");
  return base::Fail("configwriter: " + file + " lies behind the symbolic link " + link +
                    " inside the project; left alone");
}

// A folder opened for *at calls, and the name of the file in it.
struct Place {
  base::UniqueFd dir;
  std::string dirPath;
  std::string leaf;
  std::string Path() const { return dirPath + "/" + leaf; }
};

// Follows links at path itself (not its folders) to the file they end at.
std::string FollowLinks(const std::string& path, bool& wasLink) {
  std::string cur = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
    if (n <= 0) return cur;
    std::string dest(buf, static_cast<std::size_t>(n));
    if (dest.front() != '/') dest = fmt::format("{}/{}", base::Dir(cur), dest);
    cur = fs::path(dest).lexically_normal().string();
    wasLink = true;
  }
  return cur;
}

// Opens the folder that holds the file. In a project every folder below the project folder is
// opened without following links, so a link anywhere on the way is refused; a client's own
// file is followed to its target and the target's folder opened. nullopt: a folder is missing
// and create is false.
base::Result<std::optional<Place>> OpenFolder(const ConfigFile& f, bool create) {
  auto createFail = [&](const base::Error& cause) {
    return base::WrapFail("configwriter: create dir for " + f.path, cause);
  };
  if (!f.InProject()) {
    bool wasLink = false;
    std::string target = FollowLinks(f.path, wasLink);
    Place p{base::UniqueFd(), base::Dir(target), base::Base(target)};
    if (create) {
      if (auto st = base::MkdirAll(p.dirPath, 0700); !st) return createFail(st.error());
    }
    int fd = ::open(p.dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<Place>();
      return std::unexpected(base::ErrnoError("open " + p.dirPath, errno));
    }
    p.dir.Reset(fd);
    return std::optional<Place>(std::move(p));
  }

  fs::path root = fs::path(f.projectRoot).lexically_normal();
  fs::path rel = fs::path(f.path).lexically_normal().lexically_relative(root);
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.string());
  if (parts.empty() || parts.front() == ".." || parts.front() == "." || parts.back().empty())
    return base::Fail("configwriter: " + f.path + " is not inside the project " + f.projectRoot);

  // The project folder itself is the user's choice (it may be reached through a link).
  if (create) {
    if (auto st = base::MkdirAll(root.string(), 0700); !st) return createFail(st.error());
  }
  Place p{base::UniqueFd(), root.string(), parts.back()};
  int fd = ::open(p.dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Place>();
    return std::unexpected(base::ErrnoError("open " + p.dirPath, errno));
  }
  p.dir.Reset(fd);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    std::string sub = p.dirPath + "/" + name;
    int next = ::openat(p.dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(p.dir.Get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return createFail(base::ErrnoError("mkdir " + sub, errno));
      next = ::openat(p.dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) (void)::fchmod(next, 0700);  // the umask must not narrow or widen it
    }
    if (next < 0) {
      int err = errno;
      struct stat st {};
      if (::fstatat(p.dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return LinkRefused(sub, f.path);
      if (err == ENOENT) return std::optional<Place>();
      return std::unexpected(base::ErrnoError("open " + sub, err));
    }
    p.dir.Reset(next);
    p.dirPath = sub;
  }
  return std::optional<Place>(std::move(p));
}

// In a project the named file must be no link and, when present, a regular file.
base::Status CheckProjectLeaf(const ConfigFile& f, const Place& p, const std::string& leaf) {
  if (!f.InProject()) return {};
  struct stat st {};
  if (::fstatat(p.dir.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  std::string path = p.dirPath + "/" + leaf;
  if (S_ISLNK(st.st_mode)) return LinkRefused(path, path);
  if (!S_ISREG(st.st_mode)) return base::Fail("configwriter: " + path + " is not a regular file; left alone");
  return {};
}

// Reads a file in the folder without following a link at its name; nullopt when missing.
base::Result<std::optional<std::string>> ReadAt(const Place& p, const std::string& leaf, bool inProject) {
  std::string path = p.dirPath + "/" + leaf;
  int fd = ::openat(p.dir.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP && inProject) return LinkRefused(path, path);
    return std::unexpected(base::ErrnoError("open " + path, errno));
  }
  base::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("configwriter: " + path + " is not a regular file");
  auto out = base::ReadRegularFd(fd, path);
  if (!out) return std::unexpected(out.error());
  return std::optional<std::string>(std::move(*out));
}

enum class Purpose { File, Backup };

struct FileOwnership {
  mode_t mode = 0600;
  std::optional<std::pair<uid_t, gid_t>> owner;  // set: give the file this owner
};

// The process's umask, read without changing it (umask(2) would, for every thread at once).
mode_t CurrentUmask() {
  auto status = base::ReadFile("/proc/self/status");
  if (status) {
    std::string_view text = *status;
    if (auto at = text.find("\nUmask:"); at != std::string_view::npos) {
      std::string_view rest = text.substr(at + 7);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      mode_t mask = 0;
      std::size_t i = 0;
      for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '7'; ++i) mask = mask * 8 + (rest[i] - '0');
      if (i > 0) return mask & 0777;
    }
  }
  return 022;
}

// What a client's program gives a file it creates: 0666 less the umask, as open(2) does with
// its default mode (0644 under the usual umask 022).
mode_t NewFileMode() {
  return 0666 & ~CurrentUmask();
}

base::Error ChangedSince(const ConfigFile& f) {
  return base::Error(fmt::format("configwriter: {} changed since it was read", f.path), base::ErrorKind::Busy);
}

// Fails (kind Busy) when the file no longer holds what it held when it was read: someone saved
// it in between, and replacing it would lose that save.
base::Status CheckUnchanged(const ConfigFile& f, const Place& p, const std::string& leaf,
                            const std::optional<std::string>& expected) {
  auto now = ReadAt(p, leaf, f.InProject());
  if (!now) return std::unexpected(now.error());
  if (*now != expected) return std::unexpected(ChangedSince(f));
  return {};
}

bool SameFile(const struct stat& a, int dir, const std::string& name) {
  struct stat b {};
  return ::fstatat(dir, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// How the written temporary file takes leaf's name when leaf must still hold expected.
enum class Swapped { Done, Changed, Unsupported };

// The check and the replacement as one step: the new file is exchanged with leaf, so nothing
// can be saved between a look and the rename, and what was swapped out is then compared with
// what was read. When it differs (a save landed before the exchange) the two are exchanged back
// and the save stays; a file that did not exist must still not, and is made only as new. A save
// landing after the exchange replaces ours, as any later save does. ours: the temporary file.
Swapped SwapInUnchanged(const ConfigFile& f, const Place& p, const std::string& tmp, const std::string& leaf,
                        const struct stat& ours, const std::optional<std::string>& expected) {
  if (!expected) {
    if (::renameat2(p.dir.Get(), tmp.c_str(), p.dir.Get(), leaf.c_str(), RENAME_NOREPLACE) == 0) return Swapped::Done;
    if (errno == EEXIST) return Swapped::Changed;
    return errno == EINVAL || errno == ENOSYS ? Swapped::Unsupported : Swapped::Changed;
  }
  if (::renameat2(p.dir.Get(), tmp.c_str(), p.dir.Get(), leaf.c_str(), RENAME_EXCHANGE) != 0)
    return errno == EINVAL || errno == ENOSYS ? Swapped::Unsupported : Swapped::Changed;  // ENOENT: deleted since
  auto was = ReadAt(p, tmp, f.InProject());
  if (was && *was == expected) {
    ::unlinkat(p.dir.Get(), tmp.c_str(), 0);
    return Swapped::Done;
  }
  // Ours is taken back only while it still holds leaf's name: a save since has replaced it.
  if (SameFile(ours, p.dir.Get(), leaf))
    (void)::renameat2(p.dir.Get(), tmp.c_str(), p.dir.Get(), leaf.c_str(), RENAME_EXCHANGE);
  if (SameFile(ours, p.dir.Get(), tmp)) ::unlinkat(p.dir.Get(), tmp.c_str(), 0);
  return Swapped::Changed;
}

// Writes bytes to a new ".corvd-rewrite-<digits>" file in the folder and gives it leaf's name.
// With unchangedFrom, only while leaf still holds those bytes (nullopt: while it does not exist),
// checked in the same step as the replacement; else nothing changes and the error (kind Busy)
// says so. On failure the temporary file is removed and leaf is unchanged.
base::Status ReplaceAt(const ConfigFile& f, const Place& p, const std::string& leaf, std::string_view bytes,
                       const FileOwnership& own, Purpose purpose,
                       const std::optional<std::string>* unchangedFrom = nullptr) {
  auto wrap = [&](std::string_view step, const base::Error& cause) {
    if (purpose == Purpose::Backup) return base::WrapFail("configwriter: write backup", cause);
    return base::WrapFail(step, cause);
  };
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    tmp = ".corvd-rewrite-" + RandomDigits();
    fd = ::openat(p.dir.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return wrap("configwriter: create temp file",
                base::ErrnoError("createtemp " + p.dirPath + "/.corvd-rewrite-*", errno));
  }
  base::UniqueFd file(fd);
  const std::string tmpPath = p.dirPath + "/" + tmp;
  auto fail = [&](std::string_view step, const base::Error& cause) {
    file.Reset();
    ::unlinkat(p.dir.Get(), tmp.c_str(), 0);
    return wrap(step, cause);
  };
  // Set on the file itself, so the umask neither narrows nor widens it. An owner that is not us
  // is kept where we may (as root); elsewhere the file becomes ours.
  if (own.owner) (void)::fchown(file.Get(), own.owner->first, own.owner->second);
  (void)::fchmod(file.Get(), own.mode);
  if (auto st = base::WriteAll(file.Get(), bytes); !st)
    return fail("configwriter: write temp file", base::Wrap("write " + tmpPath, st.error()));
  struct stat ours {};
  (void)::fstat(file.Get(), &ours);
  if (::close(file.Release()) != 0) {
    int err = errno;
    ::unlinkat(p.dir.Get(), tmp.c_str(), 0);
    return wrap("configwriter: close temp file", base::ErrnoError("close " + tmpPath, err));
  }
  if (unchangedFrom) {
    PauseForTest(WritePause::Replace, f.path);
    switch (SwapInUnchanged(f, p, tmp, leaf, ours, *unchangedFrom)) {
      case Swapped::Done:
        return {};
      case Swapped::Changed:
        ::unlinkat(p.dir.Get(), tmp.c_str(), 0);
        return std::unexpected(ChangedSince(f));
      case Swapped::Unsupported:
        // A file system without the exchange: the look comes right before the rename.
        if (auto st = CheckUnchanged(f, p, leaf, *unchangedFrom); !st) {
          ::unlinkat(p.dir.Get(), tmp.c_str(), 0);
          return st;
        }
        break;
    }
  }
  if (::renameat(p.dir.Get(), tmp.c_str(), p.dir.Get(), leaf.c_str()) != 0) {
    int err = errno;
    ::unlinkat(p.dir.Get(), tmp.c_str(), 0);
    std::string target = p.dirPath + "/" + leaf;
    return wrap("configwriter: rename to " + target, base::ErrnoError("rename " + tmpPath + " " + target, err));
  }
  return {};
}

// The folder of a ".bak" copy: beside the file as named (a link's copy lies beside the link).
base::Result<std::optional<Place>> OpenBackupFolder(const ConfigFile& f) {
  if (f.InProject()) return OpenFolder(f, false);
  Place p{base::UniqueFd(), base::Dir(f.path), base::Base(f.path)};
  int fd = ::open(p.dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Place>();
    return std::unexpected(base::ErrnoError("open " + p.dirPath, errno));
  }
  p.dir.Reset(fd);
  return std::optional<Place>(std::move(p));
}

bool EndsWithParts(const fs::path& path, const fs::path& tail, fs::path& head) {
  std::vector<fs::path> a(path.begin(), path.end()), b(tail.begin(), tail.end());
  if (b.empty() || a.size() <= b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[a.size() - b.size() + i] != b[i]) return false;
  head.clear();
  for (std::size_t i = 0; i + b.size() < a.size(); ++i) head /= a[i];
  return true;
}

}  // namespace

ConfigFile ProjectConfigFile(const std::string& root, const std::string& localPath) {
  return {(fs::path(root) / localPath).string(), root};
}

ConfigFile ClassifyConfigFile(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  auto reg = discovery::SharedRegistry();
  for (const auto& d : reg->ordered) {
    for (const auto& cand : discovery::expandPaths(discovery::platformPaths(d)))
      if (fs::path(cand).lexically_normal() == p) return {path, ""};
  }
  for (const auto& d : reg->ordered) {
    if (d.projectLocalPath.empty()) continue;
    fs::path root;
    if (EndsWithParts(p, fs::path(d.projectLocalPath).lexically_normal(), root)) return {path, root.string()};
  }
  return {path, ""};
}

base::Result<std::optional<std::string>> ReadConfigFile(const ConfigFile& f) {
  if (!f.InProject()) {
    auto data = base::ReadFile(f.path);
    if (data) return std::optional<std::string>(std::move(*data));
    if (data.error().Is(base::ErrorKind::NotFound)) return std::optional<std::string>();
    return std::unexpected(data.error());
  }
  auto place = OpenFolder(f, false);
  if (!place) return std::unexpected(place.error());
  if (!*place) return std::optional<std::string>();
  if (auto st = CheckProjectLeaf(f, **place, (*place)->leaf); !st) return std::unexpected(st.error());
  return ReadAt(**place, (*place)->leaf, true);
}

base::Result<std::optional<std::string>> ReadConfigBackup(const ConfigFile& f) {
  auto place = OpenBackupFolder(f);
  if (!place) return std::unexpected(place.error());
  if (!*place) return std::optional<std::string>();
  // A copy is only ever written as a regular file; a link at its name was planted.
  return ReadAt(**place, (*place)->leaf + ".bak", true);
}

base::Status WriteConfigFile(const ConfigFile& f, std::string_view bytes, mode_t newFileMode,
                             const std::optional<std::string>* unchangedFrom) {
  auto place = OpenFolder(f, true);
  if (!place) return std::unexpected(place.error());
  if (!*place) return base::Fail("configwriter: create dir for " + f.path + ": folder vanished");
  if (auto st = CheckProjectLeaf(f, **place, (*place)->leaf); !st) return st;
  // The file keeps its mode and owner; a new one gets what its client's program would give it.
  FileOwnership own{newFileMode != 0 ? newFileMode : NewFileMode(), std::nullopt};
  struct stat st {};
  if (::fstatat((*place)->dir.Get(), (*place)->leaf.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
    own.mode = st.st_mode & 07777;
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) own.owner = std::make_pair(st.st_uid, st.st_gid);
  }
  return ReplaceAt(f, **place, (*place)->leaf, bytes, own, Purpose::File, unchangedFrom);
}

base::Status WriteConfigBackup(const ConfigFile& f, std::string_view bytes) {
  auto place = OpenBackupFolder(f);
  if (!place) return base::WrapFail("configwriter: write backup", place.error());
  if (!*place) return base::Fail("configwriter: write backup: no folder for " + f.path);
  const std::string leaf = (*place)->leaf + ".bak";
  if (auto st = CheckProjectLeaf(f, **place, leaf); !st) return st;
  return ReplaceAt(f, **place, leaf, bytes, FileOwnership{0600, std::nullopt}, Purpose::Backup);
}

void RemoveConfigBackup(const ConfigFile& f) {
  auto place = OpenBackupFolder(f);
  if (!place || !*place) return;
  (void)::unlinkat((*place)->dir.Get(), ((*place)->leaf + ".bak").c_str(), 0);
}

namespace {

// Deletes the file only while it holds expected, in one step with the look: it is first taken
// away under a temporary name, then compared, and put back when it differs (a save landed).
base::Status RemoveUnchanged(const ConfigFile& f, const std::optional<std::string>& expected) {
  auto place = OpenBackupFolder(f);  // the file's own folder, as named
  if (!place) return std::unexpected(place.error());
  if (!*place) {
    if (expected) return std::unexpected(ChangedSince(f));
    return {};
  }
  const Place& p = **place;
  struct stat st {};
  const bool present = ::fstatat(p.dir.Get(), p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!expected) {
    if (present) return std::unexpected(ChangedSince(f));
    return {};
  }
  if (!present) return std::unexpected(ChangedSince(f));
  if (S_ISLNK(st.st_mode)) {
    if (f.InProject()) return LinkRefused(p.Path(), p.Path());
    // A client's own file that is a link: the link goes, as it always did.
    auto now = ReadConfigFile(f);
    if (!now) return std::unexpected(now.error());
    if (*now != expected) return std::unexpected(ChangedSince(f));
    if (::unlinkat(p.dir.Get(), p.leaf.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(base::ErrnoError("remove " + f.path, errno));
    return {};
  }
  std::string tmp;
  bool moved = false;
  for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
    tmp = ".corvd-rewrite-" + RandomDigits();
    if (::renameat2(p.dir.Get(), p.leaf.c_str(), p.dir.Get(), tmp.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
    } else if (errno == ENOENT) {
      return std::unexpected(ChangedSince(f));
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!moved) {
    // No way to take it away in one step: the look comes right before the removal.
    if (auto st2 = CheckUnchanged(f, p, p.leaf, expected); !st2) return st2;
    if (::unlinkat(p.dir.Get(), p.leaf.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(base::ErrnoError("remove " + f.path, errno));
    return {};
  }
  auto was = ReadAt(p, tmp, f.InProject());
  if (was && *was == expected) {
    ::unlinkat(p.dir.Get(), tmp.c_str(), 0);
    return {};
  }
  // The save stays where it was; one made at the name since is newer still and stays instead.
  if (::renameat2(p.dir.Get(), tmp.c_str(), p.dir.Get(), p.leaf.c_str(), RENAME_NOREPLACE) != 0)
    ::unlinkat(p.dir.Get(), tmp.c_str(), 0);
  return std::unexpected(ChangedSince(f));
}

}  // namespace

base::Status RemoveConfigFile(const ConfigFile& f, const std::optional<std::string>* unchangedFrom) {
  if (unchangedFrom) {
    PauseForTest(WritePause::Replace, f.path);
    return RemoveUnchanged(f, *unchangedFrom);
  }
  if (!f.InProject()) {
    if (::unlink(f.path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(base::ErrnoError("remove " + f.path, errno));
    return {};
  }
  auto place = OpenFolder(f, false);
  if (!place) return std::unexpected(place.error());
  if (!*place) return {};
  if (auto st = CheckProjectLeaf(f, **place, (*place)->leaf); !st) return st;
  if (::unlinkat((*place)->dir.Get(), (*place)->leaf.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(base::ErrnoError("remove " + f.path, errno));
  return {};
}

mode_t ConfigFileMode(const ConfigFile& f) {
  bool wasLink = false;
  const std::string target = f.InProject() ? f.path : FollowLinks(f.path, wasLink);
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> WriteFolders(const ConfigFile& f) {
  std::vector<std::string> out{base::Dir(f.path)};
  if (!f.InProject()) {
    bool wasLink = false;
    std::string target = base::Dir(FollowLinks(f.path, wasLink));
    if (target != out.front()) out.push_back(std::move(target));
  }
  return out;
}

std::vector<std::string> MissingFolders(const ConfigFile& f) {
  std::vector<std::string> out;
  bool wasLink = false;
  fs::path dir = fs::path(f.InProject() ? f.path : FollowLinks(f.path, wasLink)).parent_path();
  std::error_code ec;
  while (!dir.empty() && !fs::exists(dir, ec)) {
    out.push_back(dir.string());
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return {out.rbegin(), out.rend()};
}

}  // namespace corvd::configwriter
