/*
 * Opens, reads, writes and creates files by descriptor, so that each check applies to the very
 * object used afterwards. OpenIn opens the root folder and OpenBeneath walks the relative path
 * from it; reading, writing and the existence test all pass through this pair. The type is then
 * checked with fstat on the open descriptor, before any content is read or replaced. MkdirParents
 * walks the same way, one folder at a time, and has to run before WriteRegular when parents may be
 * missing, since a write creates only the file itself.
 */
#include "mcptools/open_checked.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/strings.hpp"

namespace corvd::mcptools {

namespace {

// openat2 below dir: no link followed anywhere, no escape by "..". On a kernel without it,
// O_NOFOLLOW still guards the last element.
int OpenBeneath(int dir, const std::string& rel, int flags, mode_t mode) {
  // The kernel refuses an empty path with ENOENT, so the root itself is opened as ".".
  const char* name = rel.empty() ? "." : rel.c_str();
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL when the flags do not create a file.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN means that a rename or mount elsewhere kept the kernel from proving that ".." stayed
    // below dir; trying again is the expected answer.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS) return -1;
    return ::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
  }
}

// O_PATH gives a handle that only serves as a starting point, so the folder need not be readable.
// A root whose last element is a link is refused.
base::Result<base::UniqueFd> OpenRoot(const std::string& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::ErrnoError("open " + root, errno));
  return base::UniqueFd(fd);
}

base::Result<base::UniqueFd> OpenIn(const Below& file, int flags, mode_t mode = 0) {
  auto root = OpenRoot(file.root);
  if (!root) return std::unexpected(root.error());
  int fd = OpenBeneath(root->Get(), file.rel, flags, mode);
  if (fd < 0) return std::unexpected(base::ErrnoError("open " + file.Full(), errno));
  return base::UniqueFd(fd);
}

// Also leaves the fstat result in st. Asking the descriptor rather than the path means that a file
// swapped in later cannot change the answer.
base::Status RequireRegular(int fd, const Below& file, struct stat& st) {
  if (::fstat(fd, &st) != 0) return std::unexpected(base::ErrnoError("stat " + file.Full(), errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(file.Full() + " is not a regular file");
  return base::Ok();
}

std::string TooLarge(const Below& file, std::size_t size, std::size_t limit) {
  return file.Full() + " is " + std::to_string(size) + " bytes, over the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace

// The root "/" is handled apart so that messages read "/etc/hosts" and not "//etc/hosts".
std::string Below::Full() const {
  if (rel.empty()) return root;
  return root == "/" ? "/" + rel : root + "/" + rel;
}

// The leading slash has to go because RESOLVE_BENEATH refuses absolute paths: "/etc/hosts" becomes
// root "/" and rel "etc/hosts".
Below Below::Absolute(std::string_view resolved) {
  return {"/", std::string(base::TrimPrefix(resolved, "/"))};
}

base::Result<int> OpenRegular(const Below& file) {
  // Non-blocking, so that opening a FIFO returns at once and the type check refuses it.
  auto fd = OpenIn(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (auto ok = RequireRegular(fd->Get(), file, st); !ok) return std::unexpected(ok.error());
  int flags = ::fcntl(fd->Get(), F_GETFL);
  // The flag was needed only for the open; the caller gets a descriptor in ordinary blocking mode.
  if (flags >= 0) (void)::fcntl(fd->Get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd->Release();
}

base::Result<std::string> ReadRegular(const Below& file, std::size_t limit) {
  auto raw = OpenRegular(file);
  if (!raw) return std::unexpected(raw.error());
  base::UniqueFd fd(*raw);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(base::ErrnoError("stat " + file.Full(), errno));
  // Refuses by the reported size before reading anything; a file of exactly limit bytes passes.
  if (static_cast<std::size_t>(st.st_size) > limit)
    return base::Fail(TooLarge(file, static_cast<std::size_t>(st.st_size), limit));
  // A file that grows while it is read is still cut at the limit.
  auto data = base::ReadAll(fd.Get(), limit);
  // Recognised by the word "exceeds" in the message of ReadAll, so the two must stay in step. The
  // true size is unknown here, so the smallest possible one is reported, 10485761 for the default
  // limit.
  if (!data && base::Contains(data.error().Message(), "exceeds")) return base::Fail(TooLarge(file, limit + 1, limit));
  if (!data) return base::Fail(file.Full() + ": " + data.error().Message());
  return data;
}

// O_PATH needs no read permission on the file and does not wait on a FIFO, so an unreadable
// regular file still counts as existing.
bool RegularExists(const Below& file) {
  auto fd = OpenIn(file, O_PATH);
  if (!fd) return false;
  struct stat st {};
  return ::fstat(fd->Get(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Status MkdirParents(const Below& file) {
  auto root = OpenRoot(file.root);
  if (!root) return std::unexpected(base::Wrap("mkdir", root.error()));
  auto elements = base::Split(file.rel, "/");
  // For "a/b/f.txt" this leaves "a" and "b" to create.
  if (!elements.empty()) elements.pop_back();  // the file itself
  base::UniqueFd dir(::dup(root->Get()));
  std::string path = file.root;
  for (const auto& e : elements) {
    if (e.empty()) continue;
    if (path != "/") path += '/';
    path += e;
    bool created = ::mkdirat(dir.Get(), e.c_str(), 0755) == 0;
    // EEXIST is no failure yet: the open below decides, refusing anything that is not a folder,
    // and a link as well.
    if (!created && errno != EEXIST) return std::unexpected(base::ErrnoError("mkdir " + path, errno));
    int next = OpenBeneath(dir.Get(), e, O_RDONLY | O_DIRECTORY, 0);
    if (next < 0) return std::unexpected(base::ErrnoError("mkdir " + path, errno == ENOTDIR ? ENOTDIR : errno));
    dir.Reset(next);
    // The mode exactly, whatever the umask took away.
    if (created) (void)::fchmod(dir.Get(), 0755);
  }
  return base::Ok();
}

base::Status WriteRegular(const Below& file, std::string_view data) {
  // Non-blocking open: a FIFO without a reader fails at once instead of hanging.
  auto fd = OpenIn(file, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (auto ok = RequireRegular(fd->Get(), file, st); !ok) return ok;
  // Emptied only after the type check, which is why the open does not ask for O_TRUNC. The file is
  // rewritten in place, so an existing one keeps its mode and its hard links.
  if (::ftruncate(fd->Get(), 0) != 0) return std::unexpected(base::ErrnoError("truncate " + file.Full(), errno));
  if (auto w = base::WriteAll(fd->Get(), data); !w)
    return base::Fail("write " + file.Full() + ": " + std::string(base::TrimPrefix(w.error().Message(), "write: ")));
  // Some file systems report a failed write only at close, so the result counts as part of the
  // write.
  if (auto c = fd->Close(); !c) return base::Fail("close " + file.Full() + ": " + c.error().Message());
  return base::Ok();
}

}  // namespace corvd::mcptools
