#pragma once
// Small string helpers shared by every package. Case mapping and space trimming are
// ASCII-only: the texts they serve (keys, headers, command words) are ASCII.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvd::base {

// s in double quotes with backslash escapes, the form messages use for a quoted value:
// \a \b \f \n \r \t \v \\ \", \xNN for each invalid UTF-8 byte and for other ASCII
// controls, \uXXXX or \UXXXXXXXX for other non-printable characters. Printable
// non-ASCII characters are kept as they are.
std::string Quote(std::string_view s);
// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Leading and trailing ASCII white space (space, \t, \n, \v, \f, \r) removed.
std::string_view TrimSpace(std::string_view s);
// Leading and trailing bytes that occur in cutset removed.
std::string_view Trim(std::string_view s, std::string_view cutset);
bool Contains(std::string_view s, std::string_view sub);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII case-insensitive equality (header names, schemes).
bool EqualFold(std::string_view a, std::string_view b);

// All substrings between the separators: Split("a,b,", ",") is {"a", "b", ""} and
// Split("", ",") is {""}. An empty separator splits after each UTF-8 sequence.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// At most n pieces; the last holds the rest (n <= 0 means no limit).
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// The substrings between runs of ASCII white space; none for a blank text.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// The text before and after the first sep, if sep occurs.
std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view s, std::string_view sep);
// The text with <, >, &, " and ' escaped, for a page or an attribute value.
std::string HTMLEscape(std::string_view s);

}  // namespace corvd::base
