#include "guard/operator_secret.hpp"

#include <fcntl.h>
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
  auto text = base::ReadFile(PathIn(dataDir));
  if (!text) return base::WrapFail("operator secret", text.error());
  std::string_view secret = base::TrimSpace(*text);
  if (secret.size() < 32) return base::Fail("operator secret: file holds no secret");
  return std::string(secret);
}

base::Result<std::string> LoadOrCreateOperatorSecret(const std::string& dataDir) {
  const std::string path = PathIn(dataDir);
  if (::access(path.c_str(), F_OK) == 0) return ReadOperatorSecret(dataDir);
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
  int linked = ok ? ::link(tmp.c_str(), path.c_str()) : -1;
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
  if (auth.size() <= 7 || !base::EqualFold(auth.substr(0, 7), "Bearer ")) return false;
  return base::ConstantTimeEqual(auth.substr(7), secret);
}

}  // namespace corvd::guard
