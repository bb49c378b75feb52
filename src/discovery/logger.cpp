/*
 * Hands discovery's finished lines to the base log, one call each.
 */
#include "discovery/logger.hpp"

#include <cstdio>

#include "base/log.hpp"

namespace corvd::discovery {

Logger StandardLogger() {
  return [](const std::string& line) { base::log::Line(line); };
}

}  // namespace corvd::discovery
