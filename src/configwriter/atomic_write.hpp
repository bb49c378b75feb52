#pragma once
// Replacing a client file in one step, and keeping two writers of one folder apart.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvd::configwriter {

// Writes bytes to ".corvd-rewrite-<digits>" in path's folder and renames it over path (the
// mode rule of WriteConfigFile). On any failure the temporary file is removed and path is unchanged. The links rule of
// WriteConfigFile applies, with the path classified by ClassifyConfigFile.
base::Status atomicWrite(const std::string& path, std::string_view bytes);

// An exclusive lock on a folder, held while a file in it is read, changed and replaced, so
// that two writers (threads or processes) never lose each other's change. Invalid when the
// folder cannot be opened; writers then go on unlocked.
base::UniqueFd LockFolder(const std::string& dir);

}  // namespace corvd::configwriter
