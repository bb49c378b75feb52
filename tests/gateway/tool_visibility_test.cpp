// Whether a session sees a tool: its pin first, then its capability token, then the policy.
#include "gateway/tool_visibility.hpp"

#include <gtest/gtest.h>

using namespace corvd;

namespace {

// Runs ToolVisible over a table of pin statuses, capability tokens and policy modes, and checks
// the answer as well as whether the policy was consulted. A pending, changed or rejected pin hides
// the tool at once, a token that names the tool decides next, and the policy callback settles the
// rest.
TEST(ToolVisible, PinThenCapabilityThenPolicy) {
  const team::CapabilityMap caps = {{"granted", "enabled"}, {"withheld", "disabled"}, {"held", "approval"}};
  struct Case {
    std::string name, status, tool;
    bool withCaps;
    std::string policyMode;
    bool visible, policyAsked;
  } cases[] = {
      {"approved, no token, enabled", "approved", "t", false, "enabled", true, true},
      {"no pin yet, no token, disabled", "", "t", false, "disabled", false, true},
      {"pending pin hides", "pending", "granted", true, "enabled", false, false},
      {"changed pin hides", "changed", "t", false, "enabled", false, false},
      {"rejected pin hides", "rejected", "t", false, "enabled", false, false},
      {"the token grants over a disabled policy", "approved", "granted", true, "disabled", true, false},
      {"the token withholds over an enabled policy", "approved", "withheld", true, "enabled", false, false},
      {"approval through the token is visible", "approved", "held", true, "disabled", true, false},
      {"a tool the token does not name goes by the policy", "approved", "other", true, "disabled", false, true},
  };
  for (const auto& c : cases) {
    // Set by the callback alone, so a case also fails when the right answer came with a needless
    // question to the policy, or without a needed one.
    bool asked = false;
    const bool visible = gateway::ToolVisible(c.status, c.withCaps ? &caps : nullptr, c.tool, [&] {
      asked = true;
      return c.policyMode;
    });
    EXPECT_EQ(visible, c.visible) << c.name;
    EXPECT_EQ(asked, c.policyAsked) << c.name;
  }
}

}  // namespace
