#pragma once
// The audit engine's structured log: records of a level, a message and attributes. The daemon
// hands it one that writes each record as a JSON line to standard error; the remote guard one
// that adds "component":"audit".
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace corvd::audit {

using Level = base::log::Level;

using Attrs = std::vector<std::pair<std::string, std::string>>;
using Logger = std::function<void(Level, std::string_view msg, const Attrs& attrs)>;

// {"time":…,"level":"ERROR","msg":…, then the fixed and the record's attributes} per line;
// records below minLevel are left out.
Logger NewJSONLogger(std::FILE* out = stderr, Attrs fixed = {}, Level minLevel = Level::Info);

}  // namespace corvd::audit
