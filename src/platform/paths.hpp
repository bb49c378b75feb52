#pragma once
// Home, temporary and program paths, and the executable search.
#include <string>

#include "base/error.hpp"

namespace corvd::platform {

// The user's home folder from HOME; an error when it is not set.
base::Result<std::string> HomeDir();
// The home folder from the password database (used when HOME is empty).
std::string UserHomeFromPasswd();
// TMPDIR, else /tmp.
std::string TempDir();
// The running program's path (/proc/self/exe), empty when unknown.
std::string ExecutableFile();
// The first executable file named name on PATH (or name itself when it holds a slash); empty when none.
std::string LookPath(const std::string& name);
// The data folder ".corvd" under the home folder.
base::Result<std::string> DataDir();

}  // namespace corvd::platform
