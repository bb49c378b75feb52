// Scan of tool results and the redacted copy.
#include "base/json.hpp"
#include "scanner/scanner.hpp"

namespace corvd::scanner {
namespace {

const boost::json::string* TextOf(const boost::json::value& item) {
  const auto* o = item.if_object();
  if (!o) return nullptr;
  const auto* type = o->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "text") return nullptr;
  const auto* text = o->if_contains("text");
  return text && text->is_string() ? &text->get_string() : nullptr;
}

void AppendCompactJson(std::string& out, const boost::json::value& v);

// Marshal's compact form, written straight into out: objects and arrays are walked here, and
// every string and scalar is written by the system's one JSON writer.
void AppendCompactJson(std::string& out, const boost::json::object& o) {
  out += '{';
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out += ',';
    first = false;
    base::json::AppendQuoted(out, kv.key());
    out += ':';
    AppendCompactJson(out, kv.value());
  }
  out += '}';
}

void AppendCompactJson(std::string& out, const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    AppendCompactJson(out, *o);
  } else if (const auto* a = v.if_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out += ',';
      first = false;
      AppendCompactJson(out, e);
    }
    out += ']';
  } else if (const auto* str = v.if_string()) {
    base::json::AppendQuoted(out, *str);
  } else {
    out += base::json::Marshal(v);
  }
}

}  // namespace

namespace detail {

std::string extractText(const mcp::CallToolResult* result) {
  if (!result) return {};
  std::size_t textBytes = 0;
  for (const auto& item : result->Content()) {
    if (const auto* t = TextOf(item)) textBytes += t->size() + 1;
  }
  std::string out;
  // Room for the texts plain and in the JSON form even if every byte needs a six-byte escape
  // there, so a large result is built in place, never copied to a larger buffer: pages that are
  // reserved but not written cost nothing.
  out.reserve(7 * textBytes + 4096);
  for (const auto& item : result->Content()) {
    if (const auto* t = TextOf(item)) {
      out.append(t->data(), t->size());
      out.push_back('\n');
    }
  }
  AppendCompactJson(out, result->Json());
  return out;
}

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
    const auto* t = TextOf(item);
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

}  // namespace detail

Action Scanner::ActionFor(const Pattern& p) const {
  if (auto it = cfg_.PatternActions.find(p.Type); it != cfg_.PatternActions.end()) return it->second;
  return DefaultAction(p.Severity);
}

ScanResult Scanner::Scan(const mcp::CallToolResult* result) const {
  ScanResult out;
  if (!cfg_.Enabled || !result) return out;
  const std::string text = detail::extractText(result);
  // One pass tells which expressions match at all; only a match's position needs its own search.
  const std::vector<bool> matching = ExpressionsMatching(text);
  Action overall(kActionLog);
  for (std::size_t i = 0; i < patterns_->size(); ++i) {
    const Pattern& p = (*patterns_)[i];
    bool found = false;
    if (p.EntropyOnly) {
      found = detail::hasHighEntropyWord(text);
    } else if (p.Regex && matching[i]) {
      if (p.Type == "CREDIT_CARD") {
        // Only the leftmost card-like number decides, and it must pass the check digit.
        auto m = FirstMatch(p, text);
        found = m && detail::luhn(std::string_view(text).substr(m->begin, m->end - m->begin));
      } else {
        found = true;
      }
    }
    if (!found) continue;
    Detection d{.PatternType = p.Type, .Severity = p.Severity, .Action = ActionFor(p), .MatchedAt = 0};
    if (ActionRank(d.Action) > ActionRank(overall)) overall = d.Action;
    out.detections.push_back(std::move(d));
  }
  if (out.detections.empty()) return out;
  out.action = overall;
  if (overall == kActionRedact) out.redacted = detail::redactResult(*result, out.detections);
  return out;
}

}  // namespace corvd::scanner
