#pragma once
// SessionGovernance: what governs a request that came through an exec session's door on every
// road that reaches a server's tools (/mcp, /sse, /agent, the control plane): the session's own
// ruleset, the one corvd's record of the session's project resolves to (never a folder, header
// or marker the agent names), and the session's id on every audit row (the call origin reads it
// from the context, see DoorSessionOf). A door whose session the daemon holds no record of
// reaches no tool: its ruleset is not known.
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/optional_ref.hpp"
#include "gateway/exec_sessions.hpp"
#include "http/request.hpp"

namespace corvd::policy {
class RulesetResolver;
}

namespace corvd::gateway {

class SessionGovernance {
 public:
  // sessions: the daemon's record of the open exec sessions; resolver: absent, every session
  // runs under the empty ruleset, as the agent endpoint's sessions then do.
  SessionGovernance(const ExecSessionRegistry& sessions, base::OptionalRef<policy::RulesetResolver> resolver);

  // The record of the session whose door ctx came through; nullopt for a request that did not
  // come through a door; an error (the refusal's text) for a door session without a record.
  base::Result<std::optional<ExecSessionRecord>> DoorRecord(const base::Context& ctx) const;
  // The ruleset the session's recorded project resolves to for a server of client.
  std::string RulesetOf(const ExecSessionRecord& session, std::string_view client) const;
  // ctx for a request's calls to a server of client: for one through a door, the session's
  // ruleset in it; others as they are. Fails as DoorRecord, and for a session whose project's
  // required binding names a ruleset that is gone.
  base::Result<base::Context> Govern(const base::Context& ctx, std::string_view client) const;
  // In front of the tool routes: a door session without a record is refused (403, the reason),
  // the others go on governed for a server of no client (a route that knows its server's client
  // governs its request again for it).
  http::Middleware Guard() const;

 private:
  const ExecSessionRegistry& sessions_;
  const base::OptionalRef<policy::RulesetResolver> resolver_;
};

// to with the caller's values from carries (its ruleset and its door session): the calls of a
// legacy SSE session run in a context of their own, made from the request of its stream.
base::Context CarryCaller(const base::Context& to, const base::Context& carries);

}  // namespace corvd::gateway
