#pragma once
// What the integrity review and the inbound-event decisions share: the push of a decision to
// the hosted team service and the mode an approval writes into the default ruleset.
#include <string_view>

#include "base/context.hpp"

namespace corvd::server {

class Server;

// Pushes one integrity decision (PUT /api/team/tool-integrity) when the server is routed
// through an organisation in "audited" mode and that organisation's membership is stored. It
// runs in the caller's task but under a context of its own, at most 10 s in all, so a client
// that goes away cannot cut it short and a silent team service cannot hold the reply longer.
// Failures are logged; the caller's reply never depends on them. approvedAt "" sends null.
void syncToolIntegrityToD1(const Server& s, std::string_view serverId, std::string_view toolName,
                           std::string_view status, std::string_view approvedAt);

// After an approved definition: "enabled" for the tool in the default ruleset, unless that
// ruleset holds a mode for it already (the tool's own or the whole server's). Reviewing a new
// definition is not a decision to run the tool unasked, so a chosen "approval" or "disabled"
// stays.
void enableToolInDefaultRuleset(const Server& s, const base::Context& ctx, std::string_view serverId,
                                std::string_view toolName);

}  // namespace corvd::server
