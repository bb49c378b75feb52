/*
 * Sends each finished line of text either to a sink, when one is set, or to standard error and the
 * rotated file. One mutex guards these targets and stays held during the writes, so lines from
 * several threads do not mix. The level threshold is a separate atomic, so a record below it is
 * dropped before it is formatted or the mutex is taken.
 */
#include "base/log.hpp"

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/json.hpp"
#include "base/rotating_file.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"

namespace corvd::base::log {
namespace {

struct State {
  std::mutex mu;
  std::unique_ptr<RotatingFile> file;
  bool stderrOn = true;
  std::function<void(const std::string&)> sink;
};

State& S() {
  static State* s = new State();  // used until process exit, also from late threads
  return *s;
}

Level LevelFromEnvironment() {
  const char* v = std::getenv("CORVD_LOG_LEVEL");
  return v && EqualFold(v, "debug") ? Level::Debug : Level::Info;
}

// SetLevel also comes through here, so the default from the environment is set first and a level
// set by the program replaces it.
std::atomic<int>& MinLevel() {
  static std::atomic<int> level{static_cast<int>(LevelFromEnvironment())};
  return level;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

// Relies on the enum's order: at Info (1), Debug (0) is dropped and Warn (2) passes.
bool Enabled(Level level) {
  return static_cast<int>(level) >= MinLevel().load(std::memory_order_relaxed);
}

void SetLevel(Level level) {
  MinLevel().store(static_cast<int>(level));
}

void Line(std::string_view line) {
  std::string text(line);
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (s.sink) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The mutex is held and not recursive, so a sink must not log or call the setters here.
    s.sink(text);
    return;
  }
  if (text.empty() || text.back() != '\n') text += '\n';
  if (s.stderrOn) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (s.file) (void)s.file->Write(text);
}

std::string FormatRecord(Level level, std::string_view msg, const Attrs& attrs) {
  boost::json::object o;
  o["time"] = FormatRFC3339Nano(std::chrono::system_clock::now(), false);
  o["level"] = LevelName(level);
  o["msg"] = msg;
  for (const auto& [k, v] : attrs) o[k] = v;
  return json::Marshal(o);
}

void Record(Level level, std::string_view msg, const Attrs& attrs) {
  if (!Enabled(level)) return;
  Line(FormatRecord(level, msg, attrs));
}

Status AddFile(const std::string& path, int64_t maxBytes, int maxBackups) {
  auto f = std::make_unique<RotatingFile>(path, maxBytes, maxBackups);
  // A failure returns before the shared state is touched, so a file added earlier stays in use.
  if (auto st = f->Write(""); !st) return st;  // creates the file with its mode now
  auto& s = S();
  std::lock_guard lk(s.mu);
  s.file = std::move(f);
  return {};
}

void CloseFile() {
  auto& s = S();
  std::lock_guard lk(s.mu);
  s.file.reset();
}

void SetStderrEnabled(bool enabled) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  s.stderrOn = enabled;
}

void SetSink(std::function<void(const std::string&)> sink) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  s.sink = std::move(sink);
}

}  // namespace corvd::base::log
