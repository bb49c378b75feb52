/*
 * Keeps one shared secret in a file of the data folder and checks requests against it.
 * LoadOrCreateOperatorSecret makes the file when there is none; when one exists, or another
 * process puts it there first, it hands over to ReadOperatorSecret, so a file found on disk passes
 * the same ownership, type and mode checks whichever function was called. CarriesOperatorSecret
 * touches no file and compares a request's header with the secret its caller passes in.
 */
#include "guard/operator_secret.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace corvd::guard {

namespace {

std::string PathIn(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / kOperatorSecretFile).string();
}

}  // namespace

base::Result<std::string> ReadOperatorSecret(const std::string& dataDir) {
  const std::string path = PathIn(dataDir);
  // Opened without following a link, then judged by what was opened: a secret that another
  // user could read, or a link to a file someone else chose, is no secret.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return base::Failf("operator secret: {} is a symbolic link", path);
    return base::Failf("operator secret: open {}: {}", path, std::strerror(errno));
  }
  struct stat st {};
  std::string problem;
  // The checks use fstat on the open descriptor, not the path, so the file judged is the file read
  // even if the path is replaced in between. The first failing check sets problem, which skips the
  // reading but still reaches the one close below.
  if (::fstat(fd, &st) != 0)
    problem = std::string("stat: ") + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    problem = "not a regular file";
  else if (st.st_uid != ::getuid())
    problem = fmt::format("owned by uid {}, not {}", st.st_uid, ::getuid());
  else if ((st.st_mode & 07777) != 0600)
    problem = fmt::format("mode {:04o}, not 0600", st.st_mode & 07777);
  std::string text;
  if (problem.empty()) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::string("read: ") + std::strerror(errno);
      // The size is tested before the append: with full reads of 4096 bytes, a text of exactly
      // 65536 still takes one more block, and the reading ends at 69632.
      if (n <= 0 || text.size() > 64 << 10) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!problem.empty()) return base::Failf("operator secret: {}: {}", path, problem);
  std::string_view secret = base::TrimSpace(text);
  // A secret made below is 32 bytes in base64, at least 43 characters, so it clears this minimum.
  if (secret.size() < 32) return base::Fail("operator secret: file holds no secret");
  return std::string(secret);
}

base::Result<std::string> LoadOrCreateOperatorSecret(const std::string& dataDir) {
  const std::string path = PathIn(dataDir);
  struct stat existing {};
  // lstat does not follow links, so even a dangling link counts as existing and is refused by the
  // reader instead of being written through.
  if (::lstat(path.c_str(), &existing) == 0) return ReadOperatorSecret(dataDir);
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  // Written whole under a name of its own, then linked into place: a guard starting at the
  // same time either links first or reads the finished file.
  const std::string tmp = path + "." + base::RandomHex(8) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Failf("operator secret: create {}: {}", tmp, std::strerror(errno));
  std::string secret = base::Base64URLEncode(base::RandomBytes(32));
  std::string line = secret + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  // link fails with EEXIST when the name is taken, where a rename would replace a secret that
  // another process may already be using.
  int linked = ok ? ::link(tmp.c_str(), path.c_str()) : -1;
  // Saved at once, because the unlink below can change errno.
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (!ok) return base::Failf("operator secret: write {}", tmp);
  if (linked != 0) {
    if (linkErr == EEXIST) return ReadOperatorSecret(dataDir);
    return base::Failf("operator secret: create {}: {}", path, std::strerror(linkErr));
  }
  return secret;
}

bool CarriesOperatorSecret(const http::Request& req, std::string_view secret) {
  if (secret.empty()) return false;
  auto auth = req.headers.Get("Authorization");
  // "Bearer " is 7 characters, so a header needs at least 8 to go on. The scheme's case does not
  // matter, but the rest is compared untrimmed.
  if (auth.size() <= 7 || !base::EqualFold(auth.substr(0, 7), "Bearer ")) return false;
  return base::ConstantTimeEqual(auth.substr(7), secret);
}

}  // namespace corvd::guard
