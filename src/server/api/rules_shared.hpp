#pragma once
// What the ruleset, project and pointer groups share: the engines they keep in step with the
// store, their error texts and the project-file syncs they start after a change.
#include <string>
#include <string_view>

#include "server/handler.hpp"

namespace corvd::policy {
class PolicyEngine;
class RulesetResolver;
}  // namespace corvd::policy

namespace corvd::server::rules {

// Absent without a gateway.
policy::PolicyEngine* Policy(const Ctx& c);
policy::RulesetResolver* Resolver(const Ctx& c);

// {"error":<message>} as a plain text, the message written as a JSON string, so a message
// that carries outside text (a path, a name, a decoder's words) still reads as JSON.
Failure ErrorText(base::ErrorKind kind, std::string_view message);

// The answer of a route that needs the store when the server has none.
Failure NoStore();

// Exactly one of the four access modes (letter case counts).
bool IsAccessMode(std::string_view mode);
// Exactly one of the three tool modes.
bool IsToolMode(std::string_view mode);

// Rewrites one project's MCP files for its default ruleset, or those of every active project
// whose default is the ruleset, as background work of the server: the reply never waits, a
// client that hangs up does not cut it short, and a stop of the daemon waits for it.
void StartProjectSync(Server& s, std::string projectPath, std::string rulesetId);
void StartRulesetSync(Server& s, std::string rulesetId);
// After a project or a binding went: the ruleset injection gives back what no project asks for any
// more, on a background task.
void StartInjectionReconcile(Server& s);

}  // namespace corvd::server::rules
