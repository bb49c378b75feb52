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
base::Result<std::function<void()>> acquireSingletonLock(const std::string& path);

// The port file: decimal digits, no line feed, mode 0600.
base::Status WritePortFile(const std::string& path, int port);
// The trimmed content of the port file; empty when missing or blank.
std::string ReadPortFile(const std::string& path);

}  // namespace corvd::cmd
