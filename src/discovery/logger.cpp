#include "discovery/logger.hpp"

#include <cstdio>

#include "base/log.hpp"

namespace corvd::discovery {

Logger StandardLogger() {
  return [](const std::string& line) { base::log::Line(line); };
}

Logger StderrLogger() {
  return [](const std::string& line) {
    std::string out = line;
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
}

}  // namespace corvd::discovery
