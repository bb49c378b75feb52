#pragma once
// Values the gateway's callers put in a request's context: the mark of the agent endpoint's
// in-process sessions and the team capability map of a session.
#include <map>
#include <string>

#include "base/context.hpp"

namespace corvd::gateway {

// Tool name -> mode ("enabled", "approval", "disabled") granted by a team capability token.
using CapabilityMap = std::map<std::string, std::string, std::less<>>;

// Marks a session registration as the agent endpoint's own: its upstream connection is opened
// and stored by the agent path, not by the proxy server's register hook.
base::Context WithAgentSession(const base::Context& ctx);
bool IsAgentSession(const base::Context& ctx);

base::Context WithCapabilities(const base::Context& ctx, CapabilityMap caps);
// nullptr when the context carries none.
const CapabilityMap* CapabilitiesFromContext(const base::Context& ctx);

}  // namespace corvd::gateway
