#include "platform/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace corvd::platform {

base::Result<std::string> HomeDir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return base::Fail("$HOME is not defined", base::ErrorKind::NotFound);
  return std::string(h);
}

std::string UserHomeFromPasswd() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string ExecutableFile() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

std::string LookPath(const std::string& name) {
  auto executable = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    fs::path cand = fs::path(dir) / name;
    if (executable(cand)) return cand.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

base::Result<std::string> DataDir() {
  auto home = HomeDir();
  if (!home) return std::unexpected(home.error());
  return (fs::path(*home) / ".corvd").string();
}

}  // namespace corvd::platform
