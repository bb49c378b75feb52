#pragma once
// The daemon's log: plain lines without a date or time, to standard error and, once the
// data folder is locked, also to a size-rotated file. Components prefix their own lines
// ("corvd: ", "gateway: ").
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace corvd::base::log {

void Line(std::string_view line);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// From now on every line also goes to path (created 0600), rotated past maxBytes with
// maxBackups old files kept.
Status AddFile(const std::string& path, int64_t maxBytes, int maxBackups);
// Stops writing to the file (the daemon's last step, and tests).
void CloseFile();
// Tests can capture the log instead of standard error.
void SetStderrEnabled(bool enabled);

}  // namespace corvd::base::log
