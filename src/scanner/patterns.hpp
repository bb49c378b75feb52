#pragma once
// The scanner's vocabulary and its built-in pattern table. The expressions run on RE2 (linear
// time in the text, leftmost-first, ASCII classes): tool results come from outside, and no text
// may make a search slower than a constant per byte. RE2 stays behind this header's functions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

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

struct Pattern {
  std::string Type;
  std::string Severity;             // a Severity
  const re2::RE2* Regex = nullptr;  // absent for the entropy check
  bool EntropyOnly = false;
};

// The ten built-in patterns in table order; the expressions are compiled once.
const std::vector<Pattern>& BuiltinPatterns();

// The action of a severity when no action is configured for the pattern.
Action DefaultAction(std::string_view severity);

// For each pattern of the table (by index), whether its expression matches anywhere in text;
// all expressions are tried in one pass of the multi-pattern engine over the text.
std::vector<bool> ExpressionsMatching(std::string_view text);

// True when p's expression matches anywhere in text.
bool Matches(const Pattern& p, std::string_view text);
// The leftmost match of p's expression at or after from (the text before from still counts
// for "\b").
std::optional<Span> FirstMatch(const Pattern& p, std::string_view text, std::size_t from = 0);
// Every match of p's expression, left to right without overlap.
std::vector<Span> AllMatches(const Pattern& p, std::string_view text);
// Every match of p's expression, left to right without overlap, replaced by replacement.
std::string ReplaceAll(const Pattern& p, std::string_view text, std::string_view replacement);

// Appends text with each of spans (in order, without overlap) replaced by replacement; out is a
// std::string or a boost::json::string, sized once.
template <typename Out>
void AppendReplaced(Out& out, std::string_view text, const std::vector<Span>& spans, std::string_view replacement) {
  std::size_t size = text.size();
  for (const auto& s : spans) size = size - (s.end - s.begin) + replacement.size();
  out.reserve(out.size() + size);
  std::size_t pos = 0;
  for (const auto& s : spans) {
    out.append(text.substr(pos, s.begin - pos));
    out.append(replacement);
    pos = s.end;
  }
  out.append(text.substr(pos));
}

namespace detail {
// ExpressionsMatching by RE2 alone, every expression in one RE2::Set pass: the engine the scanner
// had before the multi-pattern one, kept as the reference it is checked and measured against.
std::vector<bool> ExpressionsMatchingRE2(std::string_view text);
// ExpressionsMatching by one search per expression: what the one pass falls back on when its
// automaton runs out of memory.
std::vector<bool> ExpressionsMatchingOneByOne(std::string_view text);
}  // namespace detail

}  // namespace corvd::scanner
