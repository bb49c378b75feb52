// Finding a program in $PATH.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/process.hpp"
#include "base/strings.hpp"

namespace corvd::base {

namespace {

// 0 when path is an executable regular file, else the errno that says why not.
int CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string quoted = Quote(name);
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (int err = CheckExecutable(path); err != 0) {
      if (err == ENOENT || err == ENOTDIR) {
        return std::unexpected(ErrnoError(fmt::format("exec: {}: stat {}", quoted, path), err));
      }
      return std::unexpected(ErrnoError(fmt::format("exec: {}", quoted), err));
    }
    return path;
  }
  const char* env = std::getenv("PATH");
  for (const std::string& entry : Split(env ? env : "", ":")) {
    std::string dir = entry.empty() ? "." : entry;
    std::string path = dir + "/" + std::string(name);
    if (CheckExecutable(path) != 0) continue;
    if (dir.front() != '/') {
      // Running a program found relative to the current folder is how a planted file in
      // a project folder would get run; refuse it.
      return FailKind(ErrorKind::PermissionDenied,
                      "exec: {}: cannot run executable found relative to current directory", quoted);
    }
    return path;
  }
  return FailKind(ErrorKind::NotFound, "exec: {}: executable file not found in $PATH", quoted);
}

}  // namespace corvd::base
