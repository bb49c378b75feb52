#pragma once
// Whether a session sees a tool: the one rule behind the tool lists the gateway hands out, the
// schema tool's answers and the agent endpoint's cached lists.
#include <string_view>

#include "gateway/integrity.hpp"
#include "policy/engine.hpp"
#include "team/capabilities.hpp"

namespace corvd::gateway {

// Hidden while the tool's pin waits for review or was refused (integrityStatus pending, changed
// or rejected); otherwise visible unless disabled, by the session's capability token when that
// names the tool, else by the policy (policyMode() is asked only then).
template <typename PolicyMode>
bool ToolVisible(std::string_view integrityStatus, const team::CapabilityMap* caps, std::string_view tool,
                 PolicyMode&& policyMode) {
  if (IntegrityBlocks(integrityStatus)) return false;
  if (caps) {
    // The capability's mode takes the place of the policy's.
    if (auto it = caps->find(tool); it != caps->end()) return it->second != policy::kModeDisabled;
  }
  return policyMode() != policy::kModeDisabled;
}

}  // namespace corvd::gateway
