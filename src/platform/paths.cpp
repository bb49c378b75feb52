/*
 * Finds home, temporary and program paths; the plain string functions answer failure with an empty
 * string or a default, while HomeDir and DataDir hand on the error.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/process.hpp"

namespace fs = std::filesystem;

namespace corvd::platform {

base::Result<std::string> HomeDir() {
  return base::HomeDir();
}

std::string UserHomeFromPasswd() {
  struct passwd* pw = ::getpwuid(::getuid());
  // pw is null when the user has no entry, and a std::string must not be built from null.
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string ExecutableFile() {
  return base::ExecutablePath().value_or("");
}

std::string LookPath(const std::string& name) {
  return base::LookPath(name).value_or("");
}

base::Result<std::string> DataDir() {
  auto home = HomeDir();
  if (!home) return std::unexpected(home.error());
  return (fs::path(*home) / ".corvd").string();
}

}  // namespace corvd::platform
