#pragma once
// Values the gateway's callers put in a request's context: the mark of the agent endpoint's
// in-process sessions, the team capability map of a session, the exec session whose door a
// request came through, and the origin of a call.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "team/capabilities.hpp"

namespace corvd::gateway {

struct AgentSession;

// Marks a session registration as the agent endpoint's own: its upstream connection is opened
// and stored by the agent path, not by the proxy server's register hook.
base::Context WithAgentSession(const base::Context& ctx);
bool IsAgentSession(const base::Context& ctx);

base::Context WithCapabilities(const base::Context& ctx, team::CapabilityMap caps);
// The capabilities of the context's origin, else those put in alone; nullptr when none.
const team::CapabilityMap* CapabilitiesFromContext(const base::Context& ctx);

// The exec session whose door the request came through: the daemon's door listener tells it
// when it accepts the connection, and its guard puts it here before any route runs. Every road
// that reaches a tool reads it from here, never from what the request says of itself.
base::Context WithDoorSession(const base::Context& ctx, std::string execSessionId);
// "" for a request that did not come through an exec session's door.
std::string DoorSessionOf(const base::Context& ctx);

// Who makes a call: built once where the message enters (the agent endpoint for a shim
// session), so that nothing on the road looks the session up again.
struct CallOrigin {
  std::string sessionId;                      // the MCP session id; empty when none
  std::shared_ptr<const AgentSession> agent;  // the shim session, if the call came from one
  std::string execSessionId;
  std::string rulesetId;
  std::optional<team::CapabilityMap> capabilities;  // when the session holds a team capability token
};

base::Context WithCallOrigin(const base::Context& ctx, std::shared_ptr<const CallOrigin> origin);
// The origin the context carries; for a direct client (none carried) one read from the
// context's MCP session, ruleset id, door session and capabilities.
std::shared_ptr<const CallOrigin> CallOriginOf(const base::Context& ctx);

}  // namespace corvd::gateway
