#pragma once
// Credentials never leave in an export or a view of the activity: launch arguments, URLs and a
// tool call's arguments are copied with every credential value replaced by "[REDACTED]". What
// counts as one is what the vault move and the result scanner look for: a credential flag's
// value ("--api-key=…", or the argument after a bare "--api-key"), a match of one of the
// scanner's patterns, a URL's password, the value of a credential-named query member, and in
// a call's arguments the value of a credential-named member. Vault references are names, not
// values, and stay.
#include <string>
#include <string_view>
#include <vector>

namespace corvd::scanner {

inline constexpr std::string_view kRedacted = "[REDACTED]";

std::vector<std::string> RedactArgs(const std::vector<std::string>& args);
std::string RedactURL(std::string_view url);
// One free text: a URL by RedactURL, anything else by the scanner's patterns.
std::string RedactText(std::string_view text);
// A tool call's arguments as JSON text, masked member by member (a credential-named member's
// value whole; other strings by RedactText; a list of texts as a command line). The text comes
// back unchanged when nothing is masked; text that is not JSON is masked as free text.
std::string RedactArguments(std::string_view jsonText);

}  // namespace corvd::scanner
