#pragma once
// The scanner's first pass: every expression of the table in one multi-pattern database, run in
// one streaming pass over a text. The pass tells which expressions match and where matches end;
// RE2 then finds exact positions only inside the windows those ends mark, so what is found keeps
// RE2's leftmost-first meaning. Included by the package's own sources and tests only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "scanner/patterns.hpp"

namespace corvd::scanner::detail {

inline constexpr std::size_t kNoMatch = std::numeric_limits<std::size_t>::max();

// One row of the table as the engine reads it (see patterns.cpp).
struct EngineExpression {
  const char* expr;  // compiled whole; nullptr for a row found by its literals, and the entropy check
  bool caseless;
  std::size_t maxLength;                // of a match; 0 when unbounded
  std::array<const char*, 5> literals;  // the texts a match of a literal row begins with
  const char* tailClass;                // the run after the literal: characters and ranges ("A-Z0-9_")
  std::size_t minTail;
  std::size_t maxTail;  // 0 when unbounded
  bool connection;      // the connection string's row: schemes, then "[^:]+:[^@]+@"
};
std::span<const EngineExpression> EngineExpressions();

// Positions of one row in a text, in order, unless there were too many to keep.
struct Ends {
  std::vector<std::size_t> at;
  bool dense = false;  // too many to keep (or not kept): no window can be drawn from them
};

struct PassResult {
  std::vector<bool> found;              // by table index
  std::size_t firstCardEnd = kNoMatch;  // the first end of a card-like number
  bool scheme = false;                  // a database scheme ("postgres://", ...) occurs
  bool at = false;                      // an "@" occurs
  // Every match end of the compiled rows whose positions the engine keeps (see EngineFor).
  std::vector<Ends> ends;
  // Every occurrence of a literal row's literals: where its matches may begin.
  std::vector<Ends> starts;
};

class Engine;

// The engine for a set of rows (a bit per table index) whose every match end is kept; compiled
// rows outside it report their first match only. Compiled once per set, kept for the program.
const Engine& EngineFor(std::uint32_t positionsOf);

// One streaming pass over text.
PassResult Pass(const Engine& engine, std::string_view text);

// The ends of the first matches of the card row in text, in order, up to limit of them, found by
// a byte scan rather than the engine (card.cpp).
std::vector<std::size_t> CardEnds(std::string_view text, std::size_t limit);

// The pass over text, the copy of the text old was taken over with each of replaced (in the old
// text's positions, in order, without overlap) replaced by replacementLength bytes: the kept
// positions of old moved by what the replacements added or removed, and the engine run again only
// on windows around the replacements, which hold every position whose match the change could
// touch. Only the kept positions are filled in (what AllMatchesIn reads).
PassResult PassAfterReplacing(const Engine& engine, const PassResult& old, std::string_view text,
                              const std::vector<Span>& replaced, std::size_t replacementLength);

// Every match of row index (p) in text as AllMatches gives them, searched by RE2 inside the
// windows that pass (over this same text) marks.
std::vector<Span> AllMatchesIn(const Pattern& p, std::size_t index, std::string_view text, const PassResult& pass);

// The leftmost match of a bounded compiled row, given the first end of any of its matches.
std::optional<Span> LeftmostNear(const Pattern& p, std::size_t index, std::string_view text, std::size_t firstEnd);

}  // namespace corvd::scanner::detail
