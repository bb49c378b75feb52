#pragma once
// The gateway's structured log: one JSON record per line (time, level, message, attributes)
// on the daemon's log output.
#include <boost/json.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvd::gateway {

enum class SlogLevel { Debug, Info, Warn, Error };

using SlogAttrs = std::vector<std::pair<std::string, boost::json::value>>;

// Writes {"time":…,"level":"WARN","msg":…,<attributes in order>}; debug records are left out.
void Slog(SlogLevel level, std::string_view msg, const SlogAttrs& attrs = {});

// The record as Slog writes it (tests).
std::string SlogRecord(SlogLevel level, std::string_view msg, const SlogAttrs& attrs);

// Tests capture the records instead of the log; an empty sink restores the log.
void SetSlogSink(std::function<void(const std::string&)> sink);

}  // namespace corvd::gateway
