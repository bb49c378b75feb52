#include "socketpath/socketpath.hpp"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace corvd::socketpath {
namespace {

constexpr const char* kSocketName = "gateway.sock";
// A sockaddr_un path holds at most 107 bytes; stay well below it.
constexpr size_t kMaxHomeSocketPath = 100;

void MakeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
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
  fs::path dir = fs::path(platform::TempDir()) / "corvd";
  MakeDir(dir);
  return (dir / kSocketName).string();
}

}  // namespace corvd::socketpath
