/*
 * Puts the ruleset of an exec session into the context of its requests, or refuses them. Guard
 * runs Govern before the next handler; Govern finds the session's record through DoorRecord and
 * resolves its project root through RulesetOf. CarryCaller copies the resulting values into
 * another context for calls that do not run in the request's own.
 */
#include "gateway/session_governance.hpp"

#include "gateway/context.hpp"
#include "http/reply.hpp"
#include "policy/context.hpp"
#include "policy/resolver.hpp"

namespace corvd::gateway {

SessionGovernance::SessionGovernance(const ExecSessionRegistry& sessions,
                                     base::OptionalRef<policy::RulesetResolver> resolver)
    : sessions_(sessions), resolver_(resolver) {}

base::Result<std::optional<ExecSessionRecord>> SessionGovernance::DoorRecord(const base::Context& ctx) const {
  const std::string id = DoorSessionOf(ctx);
  // Success with an empty optional means "no door", which callers must keep apart from the error
  // below: the first passes ungoverned, the second is refused.
  if (id.empty()) return std::optional<ExecSessionRecord>();
  auto record = sessions_.Get(id);
  if (!record)
    return base::Fail("forbidden: exec session " + id +
                      " is not registered with the daemon, so its tool calls cannot be governed");
  return record;
}

std::string SessionGovernance::RulesetOf(const ExecSessionRecord& session, std::string_view client) const {
  const auto* resolver = resolver_.get();
  return resolver ? resolver->Resolve(session.ProjectRoot, client) : std::string();
}

base::Result<base::Context> SessionGovernance::Govern(const base::Context& ctx, std::string_view client) const {
  auto record = DoorRecord(ctx);
  if (!record) return std::unexpected(record.error());
  // The outer check was for the error, this one is for the empty optional.
  if (!*record) return ctx;
  std::string ruleset = RulesetOf(**record, client);
  // As the agent endpoint refuses such a session: its governance is gone, not loosened.
  if (ruleset == policy::kRequiredMissing)
    return base::Fail(
        "corvd: required ruleset not found. The .corvd binding for this project points to a deleted ruleset. Run "
        "`corvd project load` to re-bind.");
  return policy::WithRulesetID(ctx, std::move(ruleset));
}

http::Middleware SessionGovernance::Guard() const {
  return [this](http::Handler next) -> http::Handler {
    // The handler keeps a pointer to this object, which must therefore outlive the routes it
    // guards.
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      auto governed = Govern(req.Context(), {});
      if (!governed) {
        http::WriteJSONError(w, 403, governed.error().Message());
        return;
      }
      // Set before next runs, since later handlers read the ruleset from the request's context.
      req.SetContext(std::move(*governed));
      next(w, req);
    };
  };
}

base::Context CarryCaller(const base::Context& to, const base::Context& carries) {
  base::Context out = to;
  // Empty values are skipped, so they do not overwrite what the target context already has.
  if (std::string ruleset = policy::RulesetIDFromContext(carries); !ruleset.empty())
    out = policy::WithRulesetID(out, std::move(ruleset));
  if (std::string door = DoorSessionOf(carries); !door.empty()) out = WithDoorSession(out, std::move(door));
  return out;
}

}  // namespace corvd::gateway
