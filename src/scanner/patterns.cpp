#include "scanner/patterns.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>

#include "scanner/engine.hpp"
#include "scanner/expression.hpp"

namespace corvd::scanner {
namespace {

using detail::ByteOptions;
using detail::EngineExpression;

// Room for the one-pass automaton's states; a text that needs more makes the pass fall back
// on one search per expression.
constexpr int64_t kSetMemory = 32 << 20;

struct Entry {
  const char* type;
  const char* severity;
  const char* expr;  // nullptr for the entropy check
  // The same expression for "does it match anywhere": a match's first N characters of a tail
  // repeated {N,} or {N,M} already make a match, so the shortest tail answers alike and keeps
  // the one-pass automaton small. nullptr when expr itself serves.
  const char* existence = nullptr;
};

constexpr Entry kEntries[] = {
    {"AWS_ACCESS_KEY", "critical", "AKIA[A-Z0-9]{16}"},
    {"AWS_SECRET_KEY", "critical", R"((?i)aws[_\-\s]?secret[_\-\s]?[a-z0-9\-_/+]{39,40})",
     R"((?i)aws[_\-\s]?secret[_\-\s]?[a-z0-9\-_/+]{39})"},
    {"GITHUB_TOKEN", "critical", "(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{36,255}",
     "(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{36}"},
    {"ANTHROPIC_KEY", "critical", R"(sk-ant-[a-z0-9\-_]{32,})", R"(sk-ant-[a-z0-9\-_]{32})"},
    {"OPENAI_KEY", "critical", "sk-[A-Za-z0-9]{48}"},
    {"STRIPE_KEY", "critical", "sk_live_[A-Za-z0-9]{24,}", "sk_live_[A-Za-z0-9]{24}"},
    {"PRIVATE_KEY_BLOCK", "critical", "-----BEGIN (?:RSA|EC|OPENSSH|PGP) PRIVATE KEY"},
    {"DB_CONNECTION_STRING", "high", "(?:postgres|mysql|mongodb)://[^:]+:[^@]+@"},
    {"CREDIT_CARD", "high", R"(\b[3-6]\d{3}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{4}\b)"},
    {"HIGH_ENTROPY_STRING", "medium", nullptr},
};

// The table as the multi-pattern engine reads it, by row. A row whose matches are a literal and
// a run of one class of characters is found by its literals alone, each occurrence checked by
// counting the run after it; the connection string's row by its schemes and the "[^:]+:[^@]+@"
// after them (see engine.cpp). Other rows are compiled whole; there "\s" would also take the
// vertical tab, so the class is written out as RE2 reads "\s", and "(?i)" becomes a flag.
// maxLength bounds a match (0: unbounded).
constexpr EngineExpression kEngineExpressions[] = {
    {nullptr, false, 20, {"AKIA"}, "A-Z0-9", 16, 16, false},
    {R"(aws[_\-\t\n\f\r ]?secret[_\-\t\n\f\r ]?[a-z0-9\-_/+]{39,40})", true, 51, {}, nullptr, 0, 0, false},
    {nullptr, false, 259, {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}, "A-Za-z0-9_", 36, 255, false},
    {nullptr, false, 0, {"sk-ant-"}, "a-z0-9_-", 32, 0, false},
    {nullptr, false, 51, {"sk-"}, "A-Za-z0-9", 48, 48, false},
    {nullptr, false, 0, {"sk_live_"}, "A-Za-z0-9", 24, 0, false},
    {"-----BEGIN (?:RSA|EC|OPENSSH|PGP) PRIVATE KEY", false, 30, {}, nullptr, 0, 0, false},
    {nullptr, false, 0, {"postgres://", "mysql://", "mongodb://"}, nullptr, 0, 0, true},
    {R"(\b[3-6][0-9]{3}[\t\n\f\r \-]?[0-9]{4}[\t\n\f\r \-]?[0-9]{4}[\t\n\f\r \-]?[0-9]{4}\b)",
     false,
     19,
     {},
     nullptr,
     0,
     0,
     false},
    {nullptr, false, 0, {}, nullptr, 0, 0, false},
};
static_assert(std::size(kEngineExpressions) == std::size(kEntries));

struct Table {
  std::vector<Pattern> patterns;
  std::vector<std::unique_ptr<re2::RE2>> expressions;
  re2::RE2::Set set{ByteOptions(kSetMemory), re2::RE2::UNANCHORED};
  std::vector<std::size_t> indexOfSlot;  // set slot -> table index

  Table() {
    for (const auto& e : kEntries) {
      Pattern p{.Type = e.type, .Severity = e.severity, .Regex = nullptr, .EntropyOnly = e.expr == nullptr};
      if (e.expr) {
        expressions.push_back(std::make_unique<re2::RE2>(e.expr, ByteOptions()));
        p.Regex = expressions.back().get();
        // The table is fixed: an expression that fails to compile is a fault of this file.
        if (!p.Regex->ok() || set.Add(e.existence ? e.existence : e.expr, nullptr) < 0) std::abort();
        indexOfSlot.push_back(patterns.size());
      }
      patterns.push_back(std::move(p));
    }
    if (!set.Compile()) std::abort();
  }
};

const Table& TheTable() {
  // Leaked on purpose: the expressions live for the whole program and are read from any thread.
  static const Table* table = new Table();
  return *table;
}

re2::StringPiece Piece(std::string_view s) {
  return {s.data(), s.size()};
}

}  // namespace

int ActionRank(std::string_view action) {
  if (action == kActionBlock) return 4;
  if (action == kActionApproval) return 3;
  if (action == kActionRedact) return 2;
  if (action == kActionLog) return 1;
  return 0;
}

const std::vector<Pattern>& BuiltinPatterns() {
  return TheTable().patterns;
}

std::span<const EngineExpression> detail::EngineExpressions() {
  return kEngineExpressions;
}

Action DefaultAction(std::string_view severity) {
  if (severity == "critical") return std::string(kActionBlock);
  if (severity == "high") return std::string(kActionRedact);
  return std::string(kActionLog);
}

std::vector<bool> detail::ExpressionsMatchingRE2(std::string_view text) {
  const Table& t = TheTable();
  std::vector<int> slots;
  re2::RE2::Set::ErrorInfo err{re2::RE2::Set::kNoError};
  if (!t.set.Match(Piece(text), &slots, &err) && err.kind != re2::RE2::Set::kNoError) {
    // The automaton ran out of room (a text crafted to need very many states): each
    // expression's own search still finishes in linear time.
    return detail::ExpressionsMatchingOneByOne(text);
  }
  std::vector<bool> out(t.patterns.size(), false);
  for (int slot : slots) out[t.indexOfSlot[static_cast<std::size_t>(slot)]] = true;
  return out;
}

std::vector<bool> ExpressionsMatching(std::string_view text) {
  return detail::Pass(detail::EngineFor(0), text).found;
}

bool Matches(const Pattern& p, std::string_view text) {
  return p.Regex && re2::RE2::PartialMatch(Piece(text), *p.Regex);
}

std::optional<Span> FirstMatch(const Pattern& p, std::string_view text, std::size_t from) {
  if (!p.Regex || from > text.size()) return std::nullopt;
  re2::StringPiece m;
  if (!p.Regex->Match(Piece(text), from, text.size(), re2::RE2::UNANCHORED, &m, 1)) return std::nullopt;
  auto begin = static_cast<std::size_t>(m.data() - text.data());
  return Span{begin, begin + m.size()};
}

std::vector<Span> AllMatches(const Pattern& p, std::string_view text) {
  std::vector<Span> out;
  std::size_t pos = 0;
  while (auto m = FirstMatch(p, text, pos)) {
    out.push_back(*m);
    // No pattern matches the empty text, so a match always moves on.
    pos = m->end > m->begin ? m->end : m->begin + 1;
    if (pos > text.size()) break;
  }
  return out;
}

std::string ReplaceAll(const Pattern& p, std::string_view text, std::string_view replacement) {
  std::string out;
  AppendReplaced(out, text, AllMatches(p, text), replacement);
  return out;
}

namespace detail {

std::vector<bool> ExpressionsMatchingOneByOne(std::string_view text) {
  const auto& patterns = BuiltinPatterns();
  std::vector<bool> out(patterns.size(), false);
  for (std::size_t i = 0; i < patterns.size(); ++i) out[i] = Matches(patterns[i], text);
  return out;
}

}  // namespace detail

}  // namespace corvd::scanner
