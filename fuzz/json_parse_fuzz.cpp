// The JSON parser with its size and depth limits, and the writer over what it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvd::base::json::ParseLimits limits{.maxBytes = 1 << 20, .maxDepth = 64};
  if (auto v = corvd::base::json::Parse(text, limits)) (void)corvd::base::json::Marshal(*v);
  (void)corvd::base::json::ParseFirst(text, limits);
  (void)corvd::base::json::RecoverTopLevelMember(text, "id");
  return 0;
}
