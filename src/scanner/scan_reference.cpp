// The scan by RE2 alone: one RE2::Set pass over the whole text (the plain texts and the JSON form),
// then one search per redacting expression. Scan must find and redact the same.
#include "scanner/json_form.hpp"
#include "scanner/scanner.hpp"

namespace corvd::scanner {
namespace detail {

bool luhn(std::string_view number) {
  std::string digits;
  for (char c : number) {
    if (c == ' ' || c == '-') continue;
    if (c < '0' || c > '9') return false;
    digits.push_back(c);
  }
  if (digits.empty()) return false;
  int sum = 0;
  bool dbl = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

mcp::CallToolResult redactResult(const mcp::CallToolResult& result, const std::vector<Detection>& detections) {
  std::map<std::string, const Pattern*, std::less<>> byType;
  for (const auto& p : BuiltinPatterns()) byType[p.Type] = &p;
  struct Step {
    const Pattern* pattern;
    std::string replacement;
  };
  std::vector<Step> steps;
  for (const auto& d : detections) {
    if (d.Action != kActionRedact) continue;
    auto it = byType.find(d.PatternType);
    if (it == byType.end() || !it->second->Regex) continue;
    steps.push_back({it->second, "[REDACTED:" + d.PatternType + "]"});
  }

  boost::json::array content;
  for (const auto& item : result.Content()) {
    const auto* t = textOf(item);
    if (!t) {
      content.push_back(item);
      continue;
    }
    // The expressions in turn, each over the previous one's output. A text is copied only where
    // an expression matches, and the last step writes straight into the new item's string: a
    // large result costs few copies.
    std::string_view current(t->data(), t->size());
    std::string held;
    boost::json::string text;
    bool built = false;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      auto spans = AllMatches(*steps[k].pattern, current);
      if (spans.empty()) continue;
      if (k + 1 == steps.size()) {
        AppendReplaced(text, current, spans, steps[k].replacement);
        built = true;
        break;
      }
      std::string next;
      AppendReplaced(next, current, spans, steps[k].replacement);
      held = std::move(next);
      current = held;
    }
    if (!built) text = boost::json::string_view(current.data(), current.size());
    boost::json::object replaced;
    replaced["type"] = "text";
    replaced["text"] = std::move(text);
    content.push_back(std::move(replaced));
  }
  boost::json::object o;
  o["content"] = std::move(content);
  if (result.IsError()) o["isError"] = true;
  return mcp::CallToolResult(std::move(o));
}

ScanResult referenceScan(const Config& cfg, const mcp::CallToolResult* result) {
  ScanResult out;
  if (!cfg.Enabled || !result) return out;
  const auto& patterns = BuiltinPatterns();
  const std::string text = extractText(result);
  // One pass tells which expressions match at all; only a match's position needs its own search.
  const std::vector<bool> matching = ExpressionsMatchingRE2(text);
  Action overall(kActionLog);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const Pattern& p = patterns[i];
    bool found = false;
    if (p.EntropyOnly) {
      found = probeHighEntropyWord(text);
    } else if (p.Regex && matching[i]) {
      if (p.Type == "CREDIT_CARD") {
        // Only the leftmost card-like number decides, and it must pass the check digit.
        auto m = FirstMatch(p, text);
        found = m && luhn(std::string_view(text).substr(m->begin, m->end - m->begin));
      } else {
        found = true;
      }
    }
    if (!found) continue;
    Action action = DefaultAction(p.Severity);
    if (auto it = cfg.PatternActions.find(p.Type); it != cfg.PatternActions.end()) action = it->second;
    Detection d{.PatternType = p.Type, .Severity = p.Severity, .Action = action, .MatchedAt = 0};
    if (ActionRank(d.Action) > ActionRank(overall)) overall = d.Action;
    out.detections.push_back(std::move(d));
  }
  if (out.detections.empty()) return out;
  out.action = overall;
  if (overall == kActionRedact) out.redacted = redactResult(*result, out.detections);
  return out;
}

}  // namespace detail

}  // namespace corvd::scanner
