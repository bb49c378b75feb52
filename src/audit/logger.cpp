/*
 * Makes a logger that writes each record as one JSON line and flushes it at once.
 */
#include "audit/logger.hpp"

#include <chrono>
#include <mutex>

#include "base/json.hpp"
#include "base/timefmt.hpp"

namespace corvd::audit {

Logger NewJSONLogger(std::FILE* out, Attrs fixed, Level minLevel) {
  // Shared by all copies of the returned function, so their lines never interleave.
  auto mu = std::make_shared<std::mutex>();
  return [out, fixed = std::move(fixed), minLevel, mu](Level level, std::string_view msg, const Attrs& attrs) {
    if (level < minLevel) return;
    boost::json::object rec;
    rec["time"] = base::FormatRFC3339Nano(std::chrono::system_clock::now(), false);
    rec["level"] = base::log::LevelName(level);
    rec["msg"] = msg;
    for (const auto& [k, v] : fixed) rec[k] = v;
    // Assigned last, so an attribute with an earlier key, even "msg", replaces that value.
    for (const auto& [k, v] : attrs) rec[k] = v;
    std::string line = base::json::MarshalLine(rec);
    std::lock_guard lk(*mu);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  };
}

}  // namespace corvd::audit
