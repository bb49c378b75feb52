#pragma once
// Where discovery writes its lines. The daemon's start-up hands a logger that writes plain
// lines to standard error; REST handlers and commands use the standard log.
#include <fmt/format.h>

#include <functional>
#include <string>

namespace corvd::discovery {

using Logger = std::function<void(const std::string& line)>;

// The daemon's standard log (standard error and corvd.log).
Logger StandardLogger();

template <typename... Args>
void Logf(const Logger& log, fmt::format_string<Args...> f, Args&&... args) {
  if (log) log(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace corvd::discovery
