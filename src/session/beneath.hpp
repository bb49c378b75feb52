#pragma once
// File operations below a root folder that never pass through a symbolic link, in any
// element of the relative path: a link planted in a project or a workspace is neither read
// through nor written through.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvd::session {

// The folder root/rel (rel may be ""), created with dirMode where missing when create is set.
base::Result<base::UniqueFd> OpenDirBeneath(const std::string& root, const std::string& rel, bool create,
                                            mode_t dirMode);
// The content of the regular file root/rel.
base::Result<std::string> ReadFileBeneath(const std::string& root, const std::string& rel);
// Replaces root/rel with data through a temporary file and a rename; missing folders get dirMode.
base::Status WriteFileBeneath(const std::string& root, const std::string& rel, std::string_view data, mode_t mode,
                              mode_t dirMode);
base::Status RemoveFileBeneath(const std::string& root, const std::string& rel);
// lstat of root/rel; nullopt when it does not exist or a folder on the way is a link.
std::optional<struct stat> StatBeneath(const std::string& root, const std::string& rel);

// The mode a new file gets from 0666 and the process's file-creation mask.
mode_t NewFileMode();

}  // namespace corvd::session
