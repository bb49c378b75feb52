// Scan of tool results and the redacted copy.
//
// What is found is what RE2 finds over the whole text (the plain texts, then the result's JSON
// form), but each part is read once: the multi-pattern engine reads the plain texts in one
// streaming pass and the JSON form cut to what escaping can change (json_form.hpp). The JSON form
// of a text holds no match of another expression than the connection string's that the plain
// text lacks: their matches hold no '"' and no '\', so they lie inside one text's escaped copy,
// where escaping only adds the backslash those matches cannot hold. The connection string's
// "[^:]+" and "[^@]+" run through the frame; where both a scheme and an "@" are present, and the
// plain texts have no match, the whole text is searched as before.
#include <cstring>

#include "scanner/engine.hpp"
#include "scanner/json_form.hpp"
#include "scanner/scanner.hpp"

namespace corvd::scanner {
namespace {

using detail::PassResult;

std::optional<std::size_t> IndexOf(std::string_view type) {
  const auto& t = BuiltinPatterns();
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i].Type == type) return i;
  return std::nullopt;
}

// Room reserved in a redacted text for what later steps add in place.
constexpr std::size_t kRedactionRoom = 16 << 10;

// Replaces spans (in order, without overlap) in text itself, each byte moved at most once: from
// the back when no span is longer than the replacement (the text only grows), from the front when
// none is shorter. False, with text unchanged, when the spans are of both kinds.
bool ReplaceInPlace(boost::json::string& text, const std::vector<Span>& spans, std::string_view replacement) {
  bool grows = true;
  bool shrinks = true;
  std::size_t size = text.size();
  for (const Span& s : spans) {
    grows = grows && s.end - s.begin <= replacement.size();
    shrinks = shrinks && s.end - s.begin >= replacement.size();
    size = size - (s.end - s.begin) + replacement.size();
  }
  if (!grows && !shrinks) return false;
  const std::size_t old = text.size();
  if (grows) {
    text.resize(size);
    char* p = text.data();
    std::size_t from = old;  // the end of the part not yet moved
    std::size_t to = size;   // where it ends once moved
    for (auto s = spans.rbegin(); s != spans.rend(); ++s) {
      const std::size_t kept = from - s->end;
      std::memmove(p + to - kept, p + s->end, kept);
      to -= kept + replacement.size();
      std::memcpy(p + to, replacement.data(), replacement.size());
      from = s->begin;
    }
    return true;
  }
  char* p = text.data();
  std::size_t to = spans.front().begin;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    std::memcpy(p + to, replacement.data(), replacement.size());
    to += replacement.size();
    const std::size_t next = k + 1 < spans.size() ? spans[k + 1].begin : old;
    std::memmove(p + to, p + spans[k].end, next - spans[k].end);
    to += next - spans[k].end;
  }
  text.resize(size);
  return true;
}

std::uint32_t RedactingSet(const std::vector<Pattern>& patterns, const Config& cfg) {
  std::uint32_t set = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    Action a = DefaultAction(patterns[i].Severity);
    if (auto it = cfg.PatternActions.find(patterns[i].Type); it != cfg.PatternActions.end()) a = it->second;
    if (a == kActionRedact && patterns[i].Regex) set |= 1U << i;
  }
  return set;
}

}  // namespace

Scanner::Scanner(Config cfg)
    : patterns_(&BuiltinPatterns()),
      cfg_(std::move(cfg)),
      engine_(&detail::EngineFor(RedactingSet(*patterns_, cfg_))) {}

Action Scanner::ActionFor(const Pattern& p) const {
  if (auto it = cfg_.PatternActions.find(p.Type); it != cfg_.PatternActions.end()) return it->second;
  return DefaultAction(p.Severity);
}

namespace {

struct Reading {
  const mcp::CallToolResult& result;
  std::vector<std::string_view> texts;  // of the text items
  PassResult plain;                     // over the texts, each followed by a line feed
  std::string form;                     // the JSON form cut to its edges
  PassResult json;                      // over form
  std::string joined;                   // the plain part, built when a search needs it whole

  // The plain part: one text stands for itself, as its line feed adds no match.
  std::string_view Plain() {
    if (texts.size() == 1) return texts[0];
    if (joined.empty()) {
      for (auto t : texts) {
        joined.append(t);
        joined.push_back('\n');
      }
    }
    return joined;
  }
};

bool CardFound(const Pattern& p, std::size_t index, Reading& r) {
  // Only the leftmost card-like number decides, and it must pass the check digit. The plain part
  // comes first; the JSON form only counts when the plain part has none (see above).
  std::optional<Span> m;
  std::string_view text;
  if (r.plain.firstCardEnd != detail::kNoMatch) {
    text = r.Plain();
    m = detail::LeftmostNear(p, index, text, r.plain.firstCardEnd);
  } else if (r.json.firstCardEnd != detail::kNoMatch) {
    text = r.form;
    m = detail::LeftmostNear(p, index, text, r.json.firstCardEnd);
  }
  return m && detail::luhn(text.substr(m->begin, m->end - m->begin));
}

bool ConnectionStringFound(const Pattern& p, Reading& r, std::size_t index) {
  if (r.plain.found[index]) return true;
  if (!(r.plain.scheme || r.json.scheme) || !(r.plain.at || r.json.at)) return false;
  (void)p;
  return detail::Pass(detail::EngineFor(0), detail::extractText(&r.result)).found[index];
}

bool EntropyFound(Reading& r) {
  std::vector<detail::PassingWords> possible;
  possible.reserve(r.texts.size());
  for (auto t : r.texts) possible.push_back(detail::passingWordsPossible(t));
  for (std::size_t k = 0; k < r.texts.size(); ++k)
    if (possible[k].plain && detail::hasHighEntropyWord(r.texts[k])) return true;
  if (detail::hasHighEntropyWord(r.form)) return true;
  for (std::size_t k = 0; k < r.texts.size(); ++k) {
    const auto t = r.texts[k];
    if (!possible[k].json) continue;
    auto e = detail::jsonWordEdges(t);
    if (e.hasSpace && e.firstEnd < e.lastStart && detail::hasHighEntropyEscapedWord(t, e.firstEnd, e.lastStart))
      return true;
  }
  return false;
}

}  // namespace

ScanResult Scanner::Scan(const mcp::CallToolResult* result) const {
  ScanResult out;
  if (!cfg_.Enabled || !result) return out;
  Reading r{.result = *result, .texts = {}, .plain = {}, .form = {}, .json = {}, .joined = {}};
  for (const auto& item : result->Content()) {
    if (const auto* t = detail::textOf(item)) r.texts.emplace_back(t->data(), t->size());
  }
  r.plain = detail::Pass(*engine_, r.Plain());
  r.form = detail::jsonFormEdges(*result);
  r.json = detail::Pass(detail::EngineFor(0), r.form);

  static const std::size_t card = *IndexOf("CREDIT_CARD");
  static const std::size_t connection = *IndexOf("DB_CONNECTION_STRING");
  Action overall(kActionLog);
  for (std::size_t i = 0; i < patterns_->size(); ++i) {
    const Pattern& p = (*patterns_)[i];
    bool found = false;
    if (p.EntropyOnly) {
      found = EntropyFound(r);
    } else if (i == card) {
      found = CardFound(p, i, r);
    } else if (i == connection) {
      found = ConnectionStringFound(p, r, i);
    } else if (p.Regex) {
      found = r.plain.found[i] || r.json.found[i];
    }
    if (!found) continue;
    Detection d{.PatternType = p.Type, .Severity = p.Severity, .Action = ActionFor(p), .MatchedAt = 0};
    if (ActionRank(d.Action) > ActionRank(overall)) overall = d.Action;
    out.detections.push_back(std::move(d));
  }
  if (out.detections.empty()) return out;
  out.action = overall;
  if (overall != kActionRedact) return out;

  // The redacted copy: in each text item, the redacting expressions in turn, each over the
  // previous one's output. Their matches are searched inside the windows of a pass over the text
  // the search reads: for a single text, the pass above; after a replacement, that pass moved
  // over the change, with only the text around the replaced spans read again.
  struct Step {
    std::size_t index;
    std::string replacement;
  };
  std::vector<Step> steps;
  for (const auto& d : out.detections) {
    if (d.Action != kActionRedact) continue;
    auto i = IndexOf(d.PatternType);
    if (!i || !(*patterns_)[*i].Regex) continue;
    steps.push_back({*i, "[REDACTED:" + d.PatternType + "]"});
  }
  boost::json::array content;
  for (const auto& item : result->Content()) {
    const auto* t = detail::textOf(item);
    if (!t) {
      content.push_back(item);
      continue;
    }
    std::string_view current(t->data(), t->size());
    std::optional<PassResult> own;
    const PassResult* pass = nullptr;
    if (r.texts.size() == 1) {
      pass = &r.plain;
    } else {
      own = detail::Pass(*engine_, current);
      pass = &*own;
    }
    // The first step that replaces anything writes the new item's string; later steps replace in
    // it where they match, so a large text is copied once.
    boost::json::string text;
    bool built = false;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const std::size_t i = steps[k].index;
      const std::string& replacement = steps[k].replacement;
      auto spans = detail::AllMatchesIn((*patterns_)[i], i, current, *pass);
      if (spans.empty()) continue;
      if (!built) {
        text.reserve(current.size() + kRedactionRoom);
        AppendReplaced(text, current, spans, replacement);
        built = true;
      } else if (!ReplaceInPlace(text, spans, replacement)) {
        boost::json::string next;
        next.reserve(current.size() + kRedactionRoom);
        AppendReplaced(next, current, spans, replacement);
        text = std::move(next);
      }
      current = std::string_view(text.data(), text.size());
      if (k + 1 < steps.size()) {
        own = detail::PassAfterReplacing(*engine_, *pass, current, spans, replacement.size());
        pass = &*own;
      }
    }
    if (!built) text = boost::json::string_view(current.data(), current.size());
    boost::json::object replaced;
    replaced["type"] = "text";
    replaced["text"] = std::move(text);
    content.push_back(std::move(replaced));
  }
  boost::json::object o;
  o["content"] = std::move(content);
  if (result->IsError()) o["isError"] = true;
  out.redacted = mcp::CallToolResult(std::move(o));
  return out;
}

}  // namespace corvd::scanner
