#pragma once
// Shell file-name patterns as the tools read them: "*" any run of characters within one path
// element, "?" one character, "[...]" a class ("[^...]" negated, "a-z" ranges), "\" quotes the
// next character. "**" is no more than two stars.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::mcptools {

// The error of a malformed pattern.
inline constexpr std::string_view kBadPattern = "syntax error in pattern";

// True when name matches the whole pattern; an error for a malformed pattern.
base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

// The paths that match pattern, element by element against the folder listings, in lexical
// order within each folder; folders that cannot be read are skipped. A pattern without
// special characters gives itself when something exists there.
base::Result<std::vector<std::string>> Glob(std::string_view pattern);

// The entry names of a folder in lexical order, without "." and ".."; none when it cannot be read.
std::vector<std::string> SortedNames(const std::string& dir);

}  // namespace corvd::mcptools
