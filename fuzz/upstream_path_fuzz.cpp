// The guard's decision of where a caller's path goes at the upstream. Whatever the caller
// writes, a path it lets through is in its one written form (a second reading gives the same),
// holds no dot segment however often it is decoded, and lies at or below the upstream's own
// path. The first byte picks the upstream's path; the rest is the caller's raw path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/upstream_path.hpp"
#include "http/url.hpp"

namespace {

constexpr std::string_view kBases[] = {"", "/", "/mcp/x", "/mcp/x/", "/a/b/c"};

// No "." or ".." segment, read as written and once and twice decoded.
bool ClimbsNowhere(std::string path) {
  for (int round = 0; round < 3; ++round) {
    std::string_view rest(path);
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      if (seg == "." || seg == "..") return false;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    auto decoded = corvd::http::PercentDecode(path);
    if (!decoded) break;
    path = *decoded;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string_view base = kBases[data[0] % std::size(kBases)];
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto canonical = corvd::guard::CanonicalPath(raw)) {
    if (canonical->empty() || canonical->front() != '/') std::abort();
    if (canonical->find("//") != std::string::npos) std::abort();
    if (!ClimbsNowhere(*canonical)) std::abort();
    auto again = corvd::guard::CanonicalPath(*canonical);
    if (!again || *again != *canonical) std::abort();
  }

  if (auto target = corvd::guard::UpstreamTargetPath(base, raw)) {
    std::string prefix(base.empty() ? "/" : base);
    if (prefix.ends_with('/')) prefix.pop_back();
    const bool below = prefix.empty() || *target == prefix || *target == prefix + "/" ||
                       (target->starts_with(prefix) && (*target)[prefix.size()] == '/');
    if (!below) std::abort();
    if (!ClimbsNowhere(*target)) std::abort();
  }
  return 0;
}
