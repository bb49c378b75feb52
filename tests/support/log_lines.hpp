#pragma once
// Collects the process log's lines (base::log) in memory while alive. The log has one sink: one
// collector at a time.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace corvd::testing {

class LogLines {
 public:
  LogLines() {
    base::log::SetSink([this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    });
  }
  ~LogLines() { base::log::SetSink({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The number of lines that contain text.
  int Count(std::string_view text) {
    int n = 0;
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool Has(std::string_view text) { return Count(text) > 0; }
  std::string All() {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace corvd::testing
