#pragma once
// The data folder's one-time legacy copy, the singleton lock and the port file.
#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.hpp"

namespace corvd::cmd {

// Copies the legacy folder to the new one when only the legacy one exists. Reports by log lines only.
void migrateDataDirIfNeeded(const std::string& newDir, const std::string& legacyDir);

// Copies src to dst and gives dst the permission bits mode.
base::Status copyFile(const std::string& src, const std::string& dst, mode_t mode);

// Takes an exclusive lock on the file (created when missing). The returned operation releases it.
// The error's kind is Busy when another process holds the lock, and only then.
base::Result<std::function<void()>> acquireSingletonLock(const std::string& path);

// Ok when this process may create and replace files in dir; else why not ("access <dir>: ...").
base::Status CheckWritableDir(const std::string& dir);
// The daemon's message for a data folder it cannot write: the folder, why, and what to mend.
std::string UnwritableDataDir(const std::string& dir, const base::Error& why);

// The port file: decimal digits, no line feed, mode 0600.
base::Status WritePortFile(const std::string& path, int port);
// The trimmed content of the port file; empty when missing or blank.
std::string ReadPortFile(const std::string& path);
// Removes a port file that no running daemon wrote (the caller holds the lock); a missing one is fine.
void RemoveStalePortFile(const std::string& path);

}  // namespace corvd::cmd
