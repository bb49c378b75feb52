#include "socketpath/socketpath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace corvd::socketpath {
namespace {

constexpr const char* kSocketName = "gateway.sock";
// Shorter than kSocketName, so it fits wherever the socket does.
constexpr const char* kDoorSocketName = "door.sock";
// A sockaddr_un path holds at most 107 bytes; stay well below it.
constexpr size_t kMaxHomeSocketPath = 100;

void MakeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
}

// A folder under the shared temporary folder is used only when this user owns it and it is no
// link: anyone may create "/tmp/corvd" first and would then hold the socket's folder.
bool OwnPrivateDir(const fs::path& dir) {
  (void)::mkdir(dir.c_str(), 0700);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
  if (ours) (void)::fchmod(fd, 0700);
  ::close(fd);
  return ours;
}

}  // namespace

std::string Resolve() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) {
    fs::path dir = fs::path(xdg) / "corvd";
    MakeDir(dir);
    return (dir / kSocketName).string();
  }
  auto home = platform::HomeDir();
  if (!home) return kSocketName;
  fs::path path = fs::path(*home) / ".corvd" / kSocketName;
  if (path.string().size() < kMaxHomeSocketPath) {
    MakeDir(fs::path(*home) / ".corvd");
    return path.string();
  }
  fs::path tmp = platform::TempDir();
  if (fs::path dir = tmp / "corvd"; OwnPrivateDir(dir)) return (dir / kSocketName).string();
  // Another user holds the shared name: a folder named after this user instead.
  if (fs::path dir = tmp / ("corvd-" + std::to_string(::geteuid())); OwnPrivateDir(dir))
    return (dir / kSocketName).string();
  // No folder of our own: no socket (the daemon serves TCP only, the shim dials TCP).
  return "";
}

std::string DoorSocket(const std::string& socketPath) {
  if (socketPath.empty()) return "";
  return (fs::path(socketPath).parent_path() / kDoorSocketName).string();
}

}  // namespace corvd::socketpath
