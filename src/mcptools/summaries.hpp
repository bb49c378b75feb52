#pragma once
// The "arguments" texts of the audit submissions: small JSON-like summaries whose quoted
// values use the %q form ("\"", backslash escapes).
#include <cstddef>
#include <string>
#include <string_view>

#include "base/strings.hpp"

namespace corvd::mcptools {

// {"path":"<path>"}
inline std::string PathSummary(std::string_view path) {
  return "{\"path\":" + base::Quote(path) + "}";
}
// {"path":"<path>","bytes":N}
inline std::string WriteSummary(std::string_view path, std::size_t bytes) {
  return "{\"path\":" + base::Quote(path) + ",\"bytes\":" + std::to_string(bytes) + "}";
}
// {"pattern":"<pattern>"}
inline std::string GlobSummary(std::string_view pattern) {
  return "{\"pattern\":" + base::Quote(pattern) + "}";
}
// {"pattern":"<pattern>","path":"<folder>"}
inline std::string GrepSummary(std::string_view pattern, std::string_view folder) {
  return "{\"pattern\":" + base::Quote(pattern) + ",\"path\":" + base::Quote(folder) + "}";
}

}  // namespace corvd::mcptools
