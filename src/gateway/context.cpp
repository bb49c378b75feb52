/*
 * Stores per-request facts in a context and reads them back, each under a private key.
 * CallOriginOf ties them together: it hands back the origin a caller attached, or gathers a new
 * one from the separate values and the MCP session. An attached origin takes precedence, so values
 * added to the context after it do not show in what CallOriginOf returns.
 */
#include "gateway/context.hpp"

#include "mcp/session.hpp"
#include "policy/context.hpp"

namespace corvd::gateway {

namespace {
// The key types are empty; what identifies a value is the address of its constant, so code outside
// this namespace block cannot read or replace one by accident.
struct AgentSessionKey {};
constexpr AgentSessionKey kAgentSessionKey{};
struct CapabilitiesKey {};
constexpr CapabilitiesKey kCapabilitiesKey{};
struct OriginKey {};
constexpr OriginKey kOriginKey{};
struct DoorSessionKey {};
constexpr DoorSessionKey kDoorSessionKey{};

const CallOrigin* CarriedOrigin(const base::Context& ctx) {
  const auto* p = ctx.Value<std::shared_ptr<const CallOrigin>>(&kOriginKey);
  return p ? p->get() : nullptr;
}
}  // namespace

base::Context WithAgentSession(const base::Context& ctx) {
  return ctx.WithValue(&kAgentSessionKey, true);
}

bool IsAgentSession(const base::Context& ctx) {
  const bool* v = ctx.Value<bool>(&kAgentSessionKey);
  return v && *v;
}

base::Context WithCapabilities(const base::Context& ctx, team::CapabilityMap caps) {
  return ctx.WithValue(&kCapabilitiesKey, std::move(caps));
}

const team::CapabilityMap* CapabilitiesFromContext(const base::Context& ctx) {
  // An attached origin settles the answer even when it holds no capabilities: the result is then
  // nullptr, without falling back to the separate value.
  if (const auto* origin = CarriedOrigin(ctx)) return origin->capabilities ? &*origin->capabilities : nullptr;
  return ctx.Value<team::CapabilityMap>(&kCapabilitiesKey);
}

base::Context WithDoorSession(const base::Context& ctx, std::string execSessionId) {
  return ctx.WithValue(&kDoorSessionKey, std::move(execSessionId));
}

std::string DoorSessionOf(const base::Context& ctx) {
  const auto* id = ctx.Value<std::string>(&kDoorSessionKey);
  return id ? *id : std::string();
}

base::Context WithCallOrigin(const base::Context& ctx, std::shared_ptr<const CallOrigin> origin) {
  return ctx.WithValue(&kOriginKey, std::move(origin));
}

std::shared_ptr<const CallOrigin> CallOriginOf(const base::Context& ctx) {
  // An attached null pointer counts as no origin, so the result is never null.
  if (const auto* p = ctx.Value<std::shared_ptr<const CallOrigin>>(&kOriginKey); p && *p) return *p;
  auto origin = std::make_shared<CallOrigin>();
  if (auto session = mcp::SessionFromContext(ctx)) origin->sessionId = session->SessionId();
  origin->rulesetId = policy::RulesetIDFromContext(ctx);
  origin->execSessionId = DoorSessionOf(ctx);
  if (const auto* caps = ctx.Value<team::CapabilityMap>(&kCapabilitiesKey)) origin->capabilities = *caps;
  return origin;
}

}  // namespace corvd::gateway
