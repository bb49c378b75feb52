#include "scanner/engine.hpp"

#include <hs/hs.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "scanner/expression.hpp"

namespace corvd::scanner::detail {
namespace {

constexpr unsigned kLiteralBase = 64;
constexpr unsigned kAtId = 1000;
// Positions kept per row and pass; a text with more (a crafted run of matches) is searched
// without windows, by RE2's own linear search.
constexpr std::size_t kMaxKept = std::size_t{1} << 16;

std::size_t CardIndex() {
  static const std::size_t i = [] {
    const auto& t = BuiltinPatterns();
    for (std::size_t k = 0; k < t.size(); ++k)
      if (t[k].Type == "CREDIT_CARD") return k;
    std::abort();
  }();
  return i;
}

// The characters of a literal row's run as a byte table: a test per byte is one load.
using TailClass = std::array<bool, 256>;

// One literal of a literal row, with what a match of it needs read from the row.
struct Literal {
  std::size_t index;   // the table row
  std::size_t length;  // of the literal
  const TailClass* tail;
  std::size_t minTail;
  bool connection;
  bool kept;  // the row's positions are kept
};

// The characters of a literal row's run, from its "A-Z0-9_-" form.
std::bitset<256> ClassOf(const char* spec) {
  std::bitset<256> out;
  const std::string_view s(spec);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i + 2 < s.size() && s[i + 1] == '-') {
      for (int c = static_cast<unsigned char>(s[i]); c <= static_cast<unsigned char>(s[i + 2]); ++c) out.set(c);
      i += 2;
    } else {
      out.set(static_cast<unsigned char>(s[i]));
    }
  }
  return out;
}

const std::vector<TailClass>& TailClasses() {
  static const std::vector<TailClass> classes = [] {
    std::vector<TailClass> out;
    for (const auto& e : EngineExpressions()) {
      TailClass t{};
      if (e.tailClass) {
        const auto bits = ClassOf(e.tailClass);
        for (std::size_t c = 0; c < 256; ++c) t[c] = bits.test(c);
      }
      out.push_back(t);
    }
    return out;
  }();
  return classes;
}

// The compiled rows the engine cannot take, found once by compiling each alone: searched by RE2.
const std::vector<bool>& RE2Only() {
  static const std::vector<bool> only = [] {
    const auto exprs = EngineExpressions();
    std::vector<bool> out(exprs.size(), false);
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      if (!exprs[i].expr) continue;
      hs_database_t* db = nullptr;
      hs_compile_error_t* err = nullptr;
      const unsigned flags = exprs[i].caseless ? HS_FLAG_CASELESS : 0;
      if (hs_compile(exprs[i].expr, flags, HS_MODE_STREAM, nullptr, &db, &err) != HS_SUCCESS) {
        out[i] = true;
        hs_free_compile_error(err);
      } else {
        hs_free_database(db);
      }
    }
    return out;
  }();
  return only;
}

// A literal text as an expression: every character escaped.
std::string Escaped(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    out += "\\x";
    out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

}  // namespace

class Engine {
 public:
  explicit Engine(std::uint32_t positionsOf) : positionsOf_(positionsOf) {
    const auto exprs = EngineExpressions();
    const auto& only = RE2Only();
    std::vector<std::string> texts;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      // The card row is found by a scan of its own (card.cpp).
      if (exprs[i].expr && !only[i] && i != CardIndex()) {
        const bool every = Keeps(i);
        texts.emplace_back(exprs[i].expr);
        flags.push_back((exprs[i].caseless ? HS_FLAG_CASELESS : 0) | (every ? 0 : HS_FLAG_SINGLEMATCH));
        ids.push_back(static_cast<unsigned>(i));
      }
      for (const char* lit : exprs[i].literals) {
        if (!lit) continue;
        literals_.push_back({.index = i,
                             .length = std::string_view(lit).size(),
                             .tail = &TailClasses()[i],
                             .minTail = exprs[i].minTail,
                             .connection = exprs[i].connection,
                             .kept = Keeps(i)});
        texts.push_back(Escaped(lit));
        flags.push_back(0);
        ids.push_back(kLiteralBase + static_cast<unsigned>(literals_.size() - 1));
      }
    }
    texts.emplace_back("@");
    flags.push_back(HS_FLAG_SINGLEMATCH);
    ids.push_back(kAtId);
    std::vector<const char*> cTexts;
    cTexts.reserve(texts.size());
    for (const auto& t : texts) cTexts.push_back(t.c_str());
    hs_compile_error_t* err = nullptr;
    // Each row compiled alone above; together they must compile too, or the table is at fault.
    if (hs_compile_multi(cTexts.data(), flags.data(), ids.data(), static_cast<unsigned>(cTexts.size()), HS_MODE_STREAM,
                         nullptr, &db_, &err) != HS_SUCCESS) {
      std::abort();
    }
  }

  bool Keeps(std::size_t i) const { return (positionsOf_ >> i) & 1U; }

  hs_database_t* db_ = nullptr;
  std::uint32_t positionsOf_;
  std::vector<Literal> literals_;
};

namespace {

// The length of the run of the row's class that starts at i, counted up to limit.
std::size_t TailRun(std::string_view text, std::size_t i, const TailClass& cls, std::size_t limit) {
  const std::size_t stop = std::min(text.size() - std::min(i, text.size()), limit);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  std::size_t n = 0;
  while (n < stop && cls[p[n]]) ++n;
  return n;
}

std::size_t LiteralLength(const EngineExpression& e, std::string_view text, std::size_t at) {
  for (const char* lit : e.literals) {
    if (lit && text.substr(at).starts_with(lit)) return std::string_view(lit).size();
  }
  return 0;
}

// The connection string's row read as its schemes come: "scheme[^:]+:[^@]+@" needs, after a
// scheme, at least one character other than ':' up to the first ':', then at least one other
// than '@' before an '@'. Each byte is read a bounded number of times: a scheme before the colon
// found for an earlier one has the same colon, and when no '@' follows one colon none follows a
// later one.
struct ConnectionSearch {
  std::size_t colon = std::string_view::npos;  // the first ':' at or after searchedFrom
  bool searched = false;
  bool settled = false;  // found, or no later scheme can match
  bool found = false;

  void Scheme(std::string_view text, std::size_t after) {
    if (settled || after >= text.size() || text[after] == ':') return;
    if (!searched || after > colon) {
      const void* c = std::memchr(text.data() + after, ':', text.size() - after);
      searched = true;
      if (!c) {
        settled = true;
        return;
      }
      colon = static_cast<std::size_t>(static_cast<const char*>(c) - text.data());
    }
    if (colon + 1 >= text.size() || text[colon + 1] == '@') return;
    found = std::memchr(text.data() + colon + 2, '@', text.size() - colon - 2) != nullptr;
    settled = true;
  }
};

struct Collect {
  const Engine* engine;
  PassResult* out;
  std::string_view text;
  ConnectionSearch connection;
};

void Keep(Ends& e, std::size_t at) {
  if (e.dense) return;
  if (e.at.size() >= kMaxKept) {
    e.dense = true;
    e.at = {};
    return;
  }
  e.at.push_back(at);
}

int OnMatch(unsigned id, unsigned long long /*from*/, unsigned long long to, unsigned /*flags*/, void* ctx) {
  auto* c = static_cast<Collect*>(ctx);
  PassResult& r = *c->out;
  const auto end = static_cast<std::size_t>(to);
  if (id < kLiteralBase) {
    r.found[id] = true;
    if (c->engine->Keeps(id)) Keep(r.ends[id], end);
  } else if (id == kAtId) {
    r.at = true;
  } else {
    const Literal& l = c->engine->literals_[id - kLiteralBase];
    const std::size_t start = end - l.length;
    if (l.connection) {
      r.scheme = true;
      c->connection.Scheme(c->text, end);
    } else if (!r.found[l.index]) {
      r.found[l.index] = TailRun(c->text, end, *l.tail, l.minTail) >= l.minTail;
    }
    if (l.kept) Keep(r.starts[l.index], start);
  }
  return 0;
}

// Scratch space per thread, grown for each database it has served.
hs_scratch_t* ScratchFor(const hs_database_t* db) {
  struct Held {
    hs_scratch_t* scratch = nullptr;
    std::vector<const hs_database_t*> fitted;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (scratch) hs_free_scratch(scratch);
    }
  };
  thread_local Held held;
  if (std::find(held.fitted.begin(), held.fitted.end(), db) == held.fitted.end()) {
    if (hs_alloc_scratch(db, &held.scratch) != HS_SUCCESS) std::abort();
    held.fitted.push_back(db);
  }
  return held.scratch;
}

void SortIfNeeded(Ends& e) {
  if (!std::is_sorted(e.at.begin(), e.at.end())) {
    std::sort(e.at.begin(), e.at.end());
    e.at.erase(std::unique(e.at.begin(), e.at.end()), e.at.end());
  }
}

// The leftmost occurrence at or after pos of a literal row's literal that begins a match, and the
// end of the longest match there.
std::optional<Span> NextLiteralMatch(std::size_t index, std::string_view text, const Ends& starts, std::size_t pos) {
  const EngineExpression& e = EngineExpressions()[index];
  const auto& cls = TailClasses()[index];
  const std::size_t limit = e.maxTail ? e.maxTail : text.size();
  for (auto it = std::lower_bound(starts.at.begin(), starts.at.end(), pos); it != starts.at.end(); ++it) {
    const std::size_t length = LiteralLength(e, text, *it);
    const std::size_t run = TailRun(text, *it + length, cls, limit);
    if (run >= e.minTail) return Span{*it, *it + length + run};
  }
  return std::nullopt;
}

// Whether "scheme[^:]+:[^@]+@" matches from a scheme at or after pos.
bool ConnectionFrom(std::string_view text, const EngineExpression& e, const Ends& schemes, std::size_t pos) {
  ConnectionSearch search;
  for (auto it = std::lower_bound(schemes.at.begin(), schemes.at.end(), pos); it != schemes.at.end() && !search.settled;
       ++it) {
    search.Scheme(text, *it + LiteralLength(e, text, *it));
  }
  return search.found;
}

}  // namespace

const Engine& EngineFor(std::uint32_t positionsOf) {
  static std::mutex mu;
  // Leaked on purpose, like the expressions: read from any thread for the program's life.
  static auto* engines = new std::map<std::uint32_t, std::unique_ptr<Engine>>();
  std::lock_guard lock(mu);
  auto& e = (*engines)[positionsOf];
  if (!e) e = std::make_unique<Engine>(positionsOf);
  return *e;
}

PassResult Pass(const Engine& engine, std::string_view text) {
  const auto& table = BuiltinPatterns();
  const auto exprs = EngineExpressions();
  PassResult r;
  r.found.assign(table.size(), false);
  r.ends.resize(table.size());
  r.starts.resize(table.size());
  Collect c{.engine = &engine, .out = &r, .text = text, .connection = {}};
  hs_scratch_t* scratch = ScratchFor(engine.db_);
  hs_stream_t* stream = nullptr;
  if (hs_open_stream(engine.db_, 0, &stream) != HS_SUCCESS) std::abort();
  // A stream takes at most 4 GiB per write.
  for (std::size_t at = 0; at < text.size(); at += std::size_t{1} << 30) {
    const std::size_t n = std::min(text.size() - at, std::size_t{1} << 30);
    hs_scan_stream(stream, text.data() + at, static_cast<unsigned>(n), 0, scratch, OnMatch, &c);
  }
  hs_close_stream(stream, scratch, OnMatch, &c);
  const std::size_t card = CardIndex();
  // One more end than are kept tells that there were too many.
  const auto cards = CardEnds(text, engine.Keeps(card) ? kMaxKept + 1 : 1);
  r.found[card] = !cards.empty();
  if (!cards.empty()) r.firstCardEnd = cards.front();
  if (engine.Keeps(card))
    for (std::size_t end : cards) Keep(r.ends[card], end);

  for (std::size_t i = 0; i < table.size(); ++i) {
    // Positions not kept give no window: a search for them reads from where it starts.
    if (!engine.Keeps(i) || exprs[i].expr == nullptr) r.ends[i].dense = true;
    if (!engine.Keeps(i) || exprs[i].expr != nullptr) r.starts[i].dense = true;
    SortIfNeeded(r.ends[i]);
    SortIfNeeded(r.starts[i]);
    if (exprs[i].connection) r.found[i] = c.connection.found;
    if (table[i].Regex && exprs[i].expr && RE2Only()[i]) {
      auto m = FirstMatch(table[i], text);
      r.found[i] = m.has_value();
      if (i == CardIndex() && m) r.firstCardEnd = m->end;
      r.ends[i].dense = true;
    }
  }
  return r;
}

namespace {

// One replacement, in the old text's positions and the new one's.
struct Change {
  std::size_t oldBegin, oldEnd, newBegin, newEnd;
};

// Where a change can touch a row's positions, around the replaced bytes: a literal occurrence
// that overlaps them (it begins at most the longest literal's length less one before), or a match
// end whose match or the character on either side of it (what "\b" reads) lies in them.
struct Reach {
  std::size_t before = 0;
  std::size_t after = 0;
};

// A window of the new text the engine reads again, and the changes it holds.
struct Window {
  std::size_t begin, end;
  std::size_t firstChange, lastChange;  // [firstChange, lastChange)
  PassResult pass;
};

// The kept positions of old that no change touches, moved to the new text.
void MoveUntouched(const Ends& old, Ends& out, const std::vector<Change>& changes, Reach reach) {
  std::size_t j = 0;
  for (std::size_t p : old.at) {
    while (j < changes.size() && changes[j].oldEnd + reach.after <= p) ++j;
    if (j == changes.size()) {
      out.at.push_back(p - changes.back().oldEnd + changes.back().newEnd);
    } else if (p + reach.before < changes[j].oldBegin) {
      out.at.push_back(p - changes[j].oldBegin + changes[j].newBegin);
    }
  }
}

// The positions a window's pass found where the window's changes reach.
void AddTouched(const Window& w, const Ends& found, Ends& out, const std::vector<Change>& changes, Reach reach) {
  std::size_t j = w.firstChange;
  for (std::size_t q : found.at) {
    const std::size_t p = q + w.begin;
    while (j < w.lastChange && changes[j].newEnd + reach.after <= p) ++j;
    if (j < w.lastChange && p + reach.before >= changes[j].newBegin) out.at.push_back(p);
  }
}

}  // namespace

PassResult PassAfterReplacing(const Engine& engine, const PassResult& old, std::string_view text,
                              const std::vector<Span>& replaced, std::size_t replacementLength) {
  const auto exprs = EngineExpressions();
  // A window this wide on each side of a change holds every match and context the change reaches.
  std::size_t literal = 0;
  std::size_t margin = 0;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    for (const char* lit : exprs[i].literals)
      if (lit) literal = std::max(literal, std::string_view(lit).size());
    if (engine.Keeps(i) && exprs[i].expr) {
      // An unbounded match could reach anywhere: read the whole text.
      if (exprs[i].maxLength == 0) return Pass(engine, text);
      margin = std::max(margin, exprs[i].maxLength + 1);
    }
  }
  margin = std::max(margin, literal);
  const Reach literalReach{.before = literal - 1, .after = 0};

  std::vector<Change> changes;
  changes.reserve(replaced.size());
  std::size_t newPos = 0;
  std::size_t oldPos = 0;
  for (const Span& s : replaced) {
    newPos += s.begin - oldPos;
    changes.push_back({s.begin, s.end, newPos, newPos + replacementLength});
    newPos += replacementLength;
    oldPos = s.end;
  }
  if (changes.empty()) return old;

  std::vector<Window> windows;
  std::size_t windowBytes = 0;
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const std::size_t begin = changes[k].newBegin > margin ? changes[k].newBegin - margin : 0;
    const std::size_t end = std::min(text.size(), changes[k].newEnd + margin);
    if (!windows.empty() && begin <= windows.back().end) {
      windowBytes += end - windows.back().end;
      windows.back().end = end;
      windows.back().lastChange = k + 1;
    } else {
      windowBytes += end - begin;
      windows.push_back({begin, end, k, k + 1, {}});
    }
  }
  // Many changes spread over the text cost more in windows than one pass over it.
  if (windowBytes > text.size() / 2) return Pass(engine, text);
  for (auto& w : windows) w.pass = Pass(engine, text.substr(w.begin, w.end - w.begin));

  PassResult r;
  r.found = old.found;
  r.ends.resize(old.ends.size());
  r.starts.resize(old.starts.size());
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    const Reach endReach{.before = 0, .after = exprs[i].maxLength + 1};
    for (auto [oldEnds, newEnds, reach] :
         {std::tuple{&old.ends[i], &r.ends[i], endReach}, std::tuple{&old.starts[i], &r.starts[i], literalReach}}) {
      if (oldEnds->dense) {
        newEnds->dense = true;
        continue;
      }
      MoveUntouched(*oldEnds, *newEnds, changes, reach);
      for (const auto& w : windows) {
        const Ends& found = oldEnds == &old.ends[i] ? w.pass.ends[i] : w.pass.starts[i];
        if (found.dense) {
          newEnds->dense = true;
          break;
        }
        AddTouched(w, found, *newEnds, changes, reach);
      }
      if (newEnds->dense || newEnds->at.size() > kMaxKept) {
        *newEnds = Ends{.at = {}, .dense = true};
        continue;
      }
      SortIfNeeded(*newEnds);
    }
  }
  return r;
}

std::optional<Span> LeftmostNear(const Pattern& p, std::size_t index, std::string_view text, std::size_t firstEnd) {
  // The leftmost match begins at most maxLength before the first end, and ends at most
  // maxLength after its beginning.
  const std::size_t maxLength = EngineExpressions()[index].maxLength;
  const std::size_t from = firstEnd > maxLength ? firstEnd - maxLength : 0;
  const std::size_t to = std::min(text.size(), firstEnd + maxLength);
  if (from > to) return std::nullopt;
  re2::StringPiece m;
  // The whole text is the context, so "\b" at a window's edges sees the real neighbours.
  if (!p.Regex->Match(re2::StringPiece(text.data(), text.size()), from, to, re2::RE2::UNANCHORED, &m, 1))
    return std::nullopt;
  auto begin = static_cast<std::size_t>(m.data() - text.data());
  return Span{begin, begin + m.size()};
}

namespace {

// The leftmost match of p at or after pos whose beginning lies in [from, ...) and whose end is at
// most to, where the caller knows every such match lies.
std::optional<Span> SearchWindow(const Pattern& p, std::string_view text, std::size_t from, std::size_t to) {
  if (from > to) return std::nullopt;
  re2::StringPiece m;
  if (!p.Regex->Match(re2::StringPiece(text.data(), text.size()), from, to, re2::RE2::UNANCHORED, &m, 1))
    return std::nullopt;
  auto begin = static_cast<std::size_t>(m.data() - text.data());
  return Span{begin, begin + m.size()};
}

std::optional<Span> NextMatch(const Pattern& p, std::size_t index, std::string_view text, std::size_t pos,
                              const PassResult& pass, std::size_t lastAt) {
  const EngineExpression& e = EngineExpressions()[index];
  const Ends& ends = pass.ends[index];
  const Ends& starts = pass.starts[index];
  if (e.connection && !starts.dense) {
    // Matches begin at a scheme and end at an '@'.
    auto it = std::lower_bound(starts.at.begin(), starts.at.end(), pos);
    if (it == starts.at.end() || lastAt == std::string_view::npos || *it > lastAt) return std::nullopt;
    if (!ConnectionFrom(text, e, starts, pos)) return std::nullopt;
    return SearchWindow(p, text, *it, lastAt + 1);
  }
  if (!e.expr && !starts.dense) {
    // The first literal that begins a match is where the leftmost match begins; the longest
    // match there bounds the one RE2 prefers.
    auto m = NextLiteralMatch(index, text, starts, pos);
    if (!m) return std::nullopt;
    return SearchWindow(p, text, m->begin, m->end);
  }
  if (e.expr && !ends.dense) {
    // Every match that begins at or after pos ends after pos, and none ends after the last end.
    auto it = std::upper_bound(ends.at.begin(), ends.at.end(), pos);
    if (it == ends.at.end()) return std::nullopt;
    std::size_t from = pos;
    if (e.maxLength != 0 && *it > e.maxLength) from = std::max(from, *it - e.maxLength);
    return SearchWindow(p, text, from, std::min(text.size(), ends.at.back()));
  }
  return FirstMatch(p, text, pos);
}

}  // namespace

std::vector<Span> AllMatchesIn(const Pattern& p, std::size_t index, std::string_view text, const PassResult& pass) {
  std::vector<Span> out;
  if (!p.Regex) return out;
  // The last '@' bounds the connection string's matches; other rows need no such bound.
  std::size_t at = std::string_view::npos;
  if (EngineExpressions()[index].connection) {
    const auto* lastAt = static_cast<const char*>(memrchr(text.data(), '@', text.size()));
    if (lastAt) at = static_cast<std::size_t>(lastAt - text.data());
  }
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = NextMatch(p, index, text, pos, pass, at);
    if (!m) break;
    out.push_back(*m);
    // No pattern matches the empty text, so a match always moves on.
    pos = m->end > m->begin ? m->end : m->begin + 1;
  }
  return out;
}

}  // namespace corvd::scanner::detail
