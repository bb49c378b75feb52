#pragma once
// The scanner's vocabulary and its built-in pattern table. Expressions keep RE2's meaning on
// Boost.Regex: leftmost-first, ASCII-only classes, "^"/"$" only at the ends of the text. Tool
// results come from outside, so each pattern is found in time linear in the text (RE2's
// promise), never by a backtracking search that a crafted text can make quadratic.
#include <boost/regex.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvd::scanner {

// "critical", "high" or "medium".
using Severity = std::string;
// "block", "approval", "redact" or "log".
using Action = std::string;

inline constexpr std::string_view kActionBlock = "block";
inline constexpr std::string_view kActionApproval = "approval";
inline constexpr std::string_view kActionRedact = "redact";
inline constexpr std::string_view kActionLog = "log";

// block 4, approval 3, redact 2, log 1, anything else 0.
int ActionRank(std::string_view action);

// Where one match lies: [begin, end).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The leftmost match at or after from (the text before from still counts for "\b").
using FindFunc = std::optional<Span> (*)(std::string_view text, std::size_t from);

struct Pattern {
  std::string Type;
  std::string Severity;                 // a Severity
  const boost::regex* Regex = nullptr;  // absent for the entropy check; its matches are Find's
  bool EntropyOnly = false;
  FindFunc Find = nullptr;
};

// The ten built-in patterns in table order; the expressions are compiled once.
const std::vector<Pattern>& BuiltinPatterns();

// The action of a severity when no action is configured for the pattern.
Action DefaultAction(std::string_view severity);

// True when p's expression matches anywhere in text.
bool Matches(const Pattern& p, std::string_view text);
// Every match of p's expression, left to right without overlap, replaced by replacement.
std::string ReplaceAll(const Pattern& p, std::string_view text, std::string_view replacement);

namespace detail {
// The package's other expressions, applied to single names and values.
const boost::regex& CredentialNameAnywhere();
const boost::regex& CredentialNameAtEnd();
const boost::regex& CredentialFlag();
const boost::regex& TokenShapedValue();
const boost::regex& UUIDWord();

// True when re matches anywhere in text; a match the engine gives up on counts as none.
bool Search(const boost::regex& re, std::string_view text);
// The leftmost match, if any.
bool SearchFirst(const boost::regex& re, std::string_view text,
                 boost::match_results<std::string_view::const_iterator>& m);
// The leftmost match of re at or after from by the backtracking engine alone: the reference
// that the linear finders are tested against.
std::optional<Span> RegexFind(const boost::regex& re, std::string_view text, std::size_t from);
}  // namespace detail

}  // namespace corvd::scanner
