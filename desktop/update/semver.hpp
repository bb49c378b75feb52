#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build metadata) and their order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::desktop::update {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers
  std::vector<std::string> build;  // build metadata identifiers
};

// Fails with a text that names what is wrong ("unexpected character 'x' in version ...").
base::Result<Version> ParseVersion(std::string_view text);
// <0, 0, >0: major, minor and patch numerically, then the pre-release (a version with one is lower),
// then the build metadata.
int Compare(const Version& a, const Version& b);

}  // namespace corvd::desktop::update
