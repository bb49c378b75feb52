#pragma once
// File access that touches exactly the path that was checked. Every open walks from a root
// folder without following any link (a link swapped in after the check fails the open with
// "too many levels of symbolic links") and without leaving the root. Reads take regular
// files only, up to a size limit, so a FIFO, a device or a huge file is refused at once.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::mcptools {

// The largest file read_file and edit_file read.
inline constexpr std::size_t kMaxReadBytes = 10u << 20;

// A file below a root folder: root is a resolved folder, rel the '/'-separated path below
// it ("" for the root itself). A resolved absolute path is {"/", path without its "/"}.
struct Below {
  std::string root;
  std::string rel;
  std::string Full() const;
  static Below Absolute(std::string_view resolved);
};

// The whole regular file; errors read "open <path>: <reason>", "<path> is not a regular
// file" or "<path> is N bytes, over the limit of 10485760 bytes".
base::Result<std::string> ReadRegular(const Below& file, std::size_t limit = kMaxReadBytes);

// True when a regular file exists there (reached without links).
bool RegularExists(const Below& file);

// Creates the folder of rel and its missing parents below root, each new one with mode 0755.
// Errors read "mkdir <path>: <reason>".
base::Status MkdirParents(const Below& file);

// Writes data to the file, replacing its contents; a new file gets mode 0644 (less the
// umask). Only a regular file is written. Errors read "open <path>: <reason>", "write
// <path>: <reason>" or "<path> is not a regular file".
base::Status WriteRegular(const Below& file, std::string_view data);

// Opens a regular file below root for reading (a descriptor the caller owns, -1 and the error
// otherwise); grep reads its files through this.
base::Result<int> OpenRegular(const Below& file);

}  // namespace corvd::mcptools
