#pragma once
// The one log of every corvd program. Two line forms share one output (standard error and,
// once the data folder is locked, a size-rotated file):
//   - plain lines without a date or time, prefixed by their component ("corvd: ", "gateway: ");
//   - structured records, one JSON object per line: {"time":…,"level":…,"msg":…,<attributes>}.
// Debug output (plain or structured) is dropped unless the level is lowered to Debug
// (CORVD_LOG_LEVEL=debug, or SetLevel).
#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvd::base::log {

enum class Level { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN" or "ERROR", as records write the level.
std::string_view LevelName(Level level);

// A record's attributes, written in this order after "time", "level" and "msg".
using Attrs = std::vector<std::pair<std::string, boost::json::value>>;

// A plain line; a trailing line feed is added when missing.
void Line(std::string_view line);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// A plain line at a level: written only when the level is enabled.
bool Enabled(Level level);
template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Debug)) Line(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Warn)) Line(fmt::format(f, std::forward<Args>(args)...));
}

// A structured record; dropped when its level is not enabled.
void Record(Level level, std::string_view msg, const Attrs& attrs = {});
// The record as Record writes it, time stamped now.
std::string FormatRecord(Level level, std::string_view msg, const Attrs& attrs);

// Lowest level written (Info unless CORVD_LOG_LEVEL says "debug" at the first use).
void SetLevel(Level level);

// From now on every line also goes to path (created 0600), rotated past maxBytes with
// maxBackups old files kept.
Status AddFile(const std::string& path, int64_t maxBytes, int maxBackups);
// Stops writing to the file (the daemon's last step, and tests).
void CloseFile();
// Tests can capture the log instead of standard error.
void SetStderrEnabled(bool enabled);
// Tests: every line (without its line feed) goes to sink instead of standard error and the
// file; an empty sink restores them.
void SetSink(std::function<void(const std::string&)> sink);

}  // namespace corvd::base::log
