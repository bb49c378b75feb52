#pragma once
// The scanner settings the scanner tests run under: the defaults, and every pattern redacting.
#include "scanner/patterns.hpp"
#include "scanner/scanner.hpp"

namespace corvd::scanner::testing {

inline Config Defaults() {
  return Config{.Enabled = true, .PatternActions = {}};
}

inline Config RedactAll() {
  Config cfg = Defaults();
  for (const auto& p : BuiltinPatterns()) cfg.PatternActions[p.Type] = "redact";
  return cfg;
}

}  // namespace corvd::scanner::testing
