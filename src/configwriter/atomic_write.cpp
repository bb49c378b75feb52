#include "configwriter/atomic_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/random.hpp"

namespace corvd::configwriter {
namespace {

std::string RandomDigits() {
  std::string raw = base::RandomBytes(4);
  uint32_t n = 0;
  std::memcpy(&n, raw.data(), sizeof n);
  return std::to_string(n);
}

}  // namespace

base::Status atomicWrite(const std::string& path, std::string_view bytes) {
  std::string dir = base::Dir(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    tmp = dir + "/.corvd-rewrite-" + RandomDigits();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return base::WrapFail("configwriter: create temp file",
                          base::ErrnoError("createtemp " + dir + "/.corvd-rewrite-*", errno));
  }
  base::UniqueFd file(fd);
  auto fail = [&](std::string_view what, const base::Error& cause) {
    file.Reset();
    ::unlink(tmp.c_str());
    return base::WrapFail(what, cause);
  };
  // The mode comes with creation; an unusual umask must not take the owner's access away.
  (void)::fchmod(file.Get(), 0600);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(file.Get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("configwriter: write temp file", base::ErrnoError("write " + tmp, errno));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(file.Release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::WrapFail("configwriter: close temp file", base::ErrnoError("close " + tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::WrapFail("configwriter: rename to " + path, base::ErrnoError("rename " + tmp + " " + path, err));
  }
  return {};
}

base::UniqueFd LockFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::UniqueFd();
  base::UniqueFd lock(fd);
  while (::flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::UniqueFd();
  }
  return lock;
}

}  // namespace corvd::configwriter
