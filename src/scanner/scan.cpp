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

}  // namespace

namespace detail {

std::string extractText(const mcp::CallToolResult* result) {
  if (!result) return {};
  std::string out;
  for (const auto& item : result->Content()) {
    if (const auto* t = TextOf(item)) {
      out.append(t->data(), t->size());
      out.push_back('\n');
    }
  }
  out += base::json::Marshal(result->Json());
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

  boost::json::array content;
  for (const auto& item : result.Content()) {
    const auto* t = TextOf(item);
    if (!t) {
      content.push_back(item);
      continue;
    }
    std::string text(t->data(), t->size());
    for (const auto& d : detections) {
      if (d.Action != kActionRedact) continue;
      auto it = byType.find(d.PatternType);
      if (it == byType.end() || !it->second->Regex) continue;
      text = ReplaceAll(*it->second, text, "[REDACTED:" + d.PatternType + "]");
    }
    boost::json::object replaced;
    replaced["type"] = "text";
    replaced["text"] = text;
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
  Action overall(kActionLog);
  for (const auto& p : *patterns_) {
    bool found = false;
    if (p.EntropyOnly) {
      found = detail::hasHighEntropyWord(text);
    } else if (p.Regex) {
      if (p.Type == "CREDIT_CARD") {
        // Only the leftmost card-like number decides, and it must pass the check digit.
        auto m = p.Find(text, 0);
        found = m && detail::luhn(std::string_view(text).substr(m->begin, m->end - m->begin));
      } else {
        found = Matches(p, text);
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
