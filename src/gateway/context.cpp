#include "gateway/context.hpp"

namespace corvd::gateway {

namespace {
struct AgentSessionKey {};
constexpr AgentSessionKey kAgentSessionKey{};
struct CapabilitiesKey {};
constexpr CapabilitiesKey kCapabilitiesKey{};
}  // namespace

base::Context WithAgentSession(const base::Context& ctx) {
  return ctx.WithValue(&kAgentSessionKey, true);
}

bool IsAgentSession(const base::Context& ctx) {
  const bool* v = ctx.Value<bool>(&kAgentSessionKey);
  return v && *v;
}

base::Context WithCapabilities(const base::Context& ctx, CapabilityMap caps) {
  return ctx.WithValue(&kCapabilitiesKey, std::move(caps));
}

const CapabilityMap* CapabilitiesFromContext(const base::Context& ctx) {
  return ctx.Value<CapabilityMap>(&kCapabilitiesKey);
}

}  // namespace corvd::gateway
