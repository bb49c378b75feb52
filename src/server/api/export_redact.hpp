#pragma once
// Credentials never leave in an export: the launch arguments and URLs of a server are copied
// with every credential value replaced by "[REDACTED]". What counts as one is what the vault
// move and the result scanner look for: a credential flag's value ("--api-key=…", or the
// argument after a bare "--api-key"), a match of one of the scanner's patterns, a URL's
// password and the value of a credential-named query member. Vault references are names,
// not values, and stay.
#include <string>
#include <string_view>
#include <vector>

namespace corvd::server {

inline constexpr std::string_view kRedacted = "[REDACTED]";

std::vector<std::string> RedactArgs(const std::vector<std::string>& args);
std::string RedactURL(std::string_view url);

}  // namespace corvd::server
