/*
 * Checks a command against an exclusion list by exact comparison.
 */
#include "base/files.hpp"
#include "sandbox/sandbox.hpp"

namespace corvd::sandbox {

bool IsExcluded(const std::string& command, const std::vector<std::string>& excluded) {
  const std::string base = base::Base(command);
  // Only the command is reduced to its base, never an entry.
  for (const auto& e : excluded)
    if (e == base || e == command) return true;
  return false;
}

}  // namespace corvd::sandbox
