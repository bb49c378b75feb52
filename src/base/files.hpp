#pragma once
// File helpers. Files and folders get their final mode from the moment they exist (the
// process umask does not narrow it), and files are replaced by writing a temporary file
// in the same folder and renaming it. Errors carry the operation and the errno text:
// "open /x/y: no such file or directory".
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvd::base {

// Replaces path with data: a temporary file beside it created with mode, synced, then
// renamed over path. Readers see the old or the new content, never a mix. A symbolic
// link at path is replaced by the file, not followed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Opens path for writing, truncated; a new file is created with mode 0600.
Result<UniqueFd> CreatePrivateFile(const std::string& path);
// Opens path for appending (log files); a new file is created with mode 0600.
Result<UniqueFd> OpenAppendPrivate(const std::string& path);

// Creates path and any missing parents, each new folder with exactly mode. Succeeds when
// path already is a folder.
Status MkdirAll(const std::string& path, mode_t mode);

Result<std::string> ReadFile(const std::string& path);
// All of an open descriptor that must be a regular file (a FIFO or a device may never end);
// errors name path: "stat <path>: …", "open <path>: not a regular file", "read <path>: …".
Result<std::string> ReadRegularFd(int fd, std::string_view path);
// True when something exists at path (following symbolic links).
bool FileExists(const std::string& path);
// The user's home folder from $HOME; "$HOME is not defined" when unset or empty.
Result<std::string> HomeDir();

// The folder part and the last element of a '/'-separated path ("a/b" -> "a", "b";
// "b" -> ".", "b").
std::string Dir(std::string_view path);
std::string Base(std::string_view path);

}  // namespace corvd::base
