#pragma once
// The bash tool's checks of a command line before it runs: the command allow-list over every
// command of the line, the block patterns and the team profile's force-push pattern.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::mcptools {

// The simple commands of a shell line, split at the unquoted separators ";", "&", "&&", "|",
// "||", "|&" and line breaks; an escaped line break is removed, joining the lines ("&" inside a redirection such as
// "2>&1" or "&>" does not split). Command substitution, process substitution and backticks are refused: what they run
// is not a command the list could see.
base::Result<std::vector<std::string>> SplitCommands(std::string_view line);

// The command allow-list: an empty list lets every line pass; otherwise every command of the
// line must have a command word whose last path element equals an entry. The command word is
// the first word that is neither an assignment ("X=v") nor a redirection or its target
// ("2>file", "> file"), after quote removal. A command whose word cannot be known here (an
// expansion or a pattern in it, an unterminated quote, a parenthesis, a redirection without a
// target, nothing but assignments and redirections) is refused. The error is the refusal text
// naming the first command that fails.
base::Status CheckAllowedCommands(std::string_view line, const std::vector<std::string>& allowed);

// The five hosts a download may reach (a sub-domain of one passes too).
const std::vector<std::string>& AllowedDownloadHosts();

// The text of the first block pattern that stops the line, as reported in the refusal; none
// when the line passes.
std::optional<std::string> BlockedBy(std::string_view line);

// The matched text of the team profile's force-push pattern; none when it does not match.
std::optional<std::string> TeamForcePush(std::string_view line);

}  // namespace corvd::mcptools
