/*
 * Builds a log record as a JSON object and hands its text to a replaceable sink, or to the process
 * log when the sink is empty. The sink is shared by all threads and guarded by one mutex.
 */
#include "gateway/slog.hpp"

#include <chrono>
#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"

namespace corvd::gateway {

namespace {

// Function-local statics are built on first use, so logging also works during static
// initialisation.
std::mutex& SinkMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

std::string_view LevelName(SlogLevel level) {
  switch (level) {
    case SlogLevel::Debug:
      return "DEBUG";
    case SlogLevel::Info:
      return "INFO";
    case SlogLevel::Warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

}  // namespace

std::string SlogRecord(SlogLevel level, std::string_view msg, const SlogAttrs& attrs) {
  boost::json::object o;
  o["time"] = base::FormatRFC3339Nano(std::chrono::system_clock::now(), false);
  o["level"] = LevelName(level);
  o["msg"] = msg;
  // An attribute named time, level or msg overwrites the member set above.
  for (const auto& [k, v] : attrs) o[k] = v;
  return base::json::Marshal(o);
}

void Slog(SlogLevel level, std::string_view msg, const SlogAttrs& attrs) {
  if (level == SlogLevel::Debug) return;
  std::string record = SlogRecord(level, msg, attrs);
  std::function<void(const std::string&)> sink;
  {
    // The sink is copied under the lock and called after its release, so a sink may itself log or
    // replace the sink without deadlock.
    std::lock_guard lk(SinkMu());
    sink = Sink();
  }
  if (sink) {
    sink(record);
  } else {
    base::log::Line(record);
  }
}

void SetSlogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(SinkMu());
  Sink() = std::move(sink);
}

}  // namespace corvd::gateway
