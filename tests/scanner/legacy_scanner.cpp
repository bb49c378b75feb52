// The scanner as it stood on Boost.Regex, copied unchanged apart from names.
#include "scanner/legacy_scanner.hpp"

#include <array>
#include <cmath>
#include <unordered_map>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace corvd::scanner::legacy {
namespace {

#define CORVD_SPACE "\\t\\n\\f\\r "

const auto kFlagsTable = boost::regex::perl | boost::regex::no_mod_s;

const boost::regex& ReT(const char* expr) {
  return *new boost::regex(expr, kFlagsTable);
}

const boost::regex& UUIDWord() {
  static const auto& re = ReT("\\A[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\\z");
  return re;
}

}  // namespace

std::optional<Span> RegexFind(const boost::regex& re, std::string_view text, std::size_t from) {
  if (from > text.size()) return std::nullopt;
  boost::match_results<std::string_view::const_iterator> m;
  auto flags = boost::match_default;
  if (from > 0) flags |= boost::match_prev_avail;
  try {
    if (!boost::regex_search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), m, re, flags))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto begin = static_cast<std::size_t>(m[0].first - text.begin());
  return Span{begin, begin + static_cast<std::size_t>(m[0].length())};
}

namespace finders {

namespace {

constexpr std::size_t npos = std::string_view::npos;

const auto kFlags = boost::regex::perl | boost::regex::no_mod_s;

// Finds the next occurrence of any of a few fixed texts, remembering each text's next
// occurrence so that a walk from left to right reads the text once per prefix.
class PrefixCursor {
 public:
  // With fold, the prefixes are lower case and compared ignoring ASCII case.
  PrefixCursor(std::initializer_list<std::string_view> prefixes, bool fold = false)
      : prefixes_(prefixes), fold_(fold), next_(prefixes_.size(), npos), from_(prefixes_.size(), npos) {}

  // The leftmost occurrence at or after from and the index of its prefix; npos when none.
  std::pair<std::size_t, std::size_t> Next(std::string_view text, std::size_t from) {
    std::pair<std::size_t, std::size_t> best{npos, 0};
    for (std::size_t k = 0; k < prefixes_.size(); ++k) {
      bool known = from_[k] != npos && from_[k] <= from && (next_[k] == npos || next_[k] >= from);
      if (!known) {
        next_[k] = Find(text, prefixes_[k], from);
        from_[k] = from;
      }
      if (next_[k] < best.first) best = {next_[k], k};
    }
    return best;
  }
  std::size_t Length(std::size_t k) const { return prefixes_[k].size(); }

 private:
  std::size_t Find(std::string_view text, std::string_view prefix, std::size_t from) const {
    if (from > text.size()) return npos;
    if (!fold_) return text.find(prefix, from);
    // Setting bit 0x20 folds an ASCII capital onto its small letter.
    auto same = [](char c, char want) {
      bool letter = want >= 'a' && want <= 'z';
      return (letter ? static_cast<char>(c | 0x20) : c) == want;
    };
    if (text.size() < prefix.size()) return npos;
    for (std::size_t i = from, end = text.size() - prefix.size() + 1; i < end; ++i) {
      std::size_t k = 0;
      while (k < prefix.size() && same(text[i + k], prefix[k])) ++k;
      if (k == prefix.size()) return i;
    }
    return npos;
  }

  std::vector<std::string_view> prefixes_;
  bool fold_;
  std::vector<std::size_t> next_;
  std::vector<std::size_t> from_;
};

// The end of re's match that starts exactly at at, if there is one.
std::optional<std::size_t> MatchAt(const boost::regex& re, std::string_view text, std::size_t at) {
  boost::match_results<std::string_view::const_iterator> m;
  auto flags = boost::match_default | boost::match_continuous;
  if (at > 0) flags |= boost::match_prev_avail;
  try {
    if (!boost::regex_search(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), m, re, flags))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return at + static_cast<std::size_t>(m[0].length());
}

// A pattern whose expression has bounded length and begins with one of the prefixes: try it
// where each prefix occurs.
std::optional<Span> FindBounded(std::string_view text, std::size_t from, PrefixCursor cursor, const boost::regex& re) {
  for (auto [at, k] = cursor.Next(text, from); at != npos; std::tie(at, k) = cursor.Next(text, at + 1)) {
    if (auto end = MatchAt(re, text, at)) return Span{at, *end};
  }
  return std::nullopt;
}

// A prefix and at least min characters of a class, taken greedily: the bounded expression
// (prefix and exactly min characters) decides, then the run is extended.
template <typename InClass>
std::optional<Span> FindExtending(std::string_view text, std::size_t from, PrefixCursor cursor,
                                  const boost::regex& bounded, InClass inClass) {
  auto m = FindBounded(text, from, std::move(cursor), bounded);
  if (m) {
    while (m->end < text.size() && inClass(text[m->end])) ++m->end;
  }
  return m;
}

bool IsLowerAlnumDashUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

const boost::regex& Re(const char* expr) {
  return *new boost::regex(expr, kFlags);
}

const boost::regex& ExprOf(std::string_view type);

}  // namespace

std::optional<Span> AwsAccessKey(std::string_view text, std::size_t from) {
  return FindBounded(text, from, PrefixCursor{"AKIA"}, ExprOf("AWS_ACCESS_KEY"));
}

std::optional<Span> AwsSecretKey(std::string_view text, std::size_t from) {
  return FindBounded(text, from, PrefixCursor({"aws"}, true), ExprOf("AWS_SECRET_KEY"));
}

std::optional<Span> GithubToken(std::string_view text, std::size_t from) {
  return FindBounded(text, from, PrefixCursor{"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}, ExprOf("GITHUB_TOKEN"));
}

std::optional<Span> AnthropicKey(std::string_view text, std::size_t from) {
  static const auto& bounded = Re("sk-ant-[a-z0-9\\-_]{32}");
  return FindExtending(text, from, PrefixCursor{"sk-ant-"}, bounded, IsLowerAlnumDashUnderscore);
}

std::optional<Span> OpenAIKey(std::string_view text, std::size_t from) {
  return FindBounded(text, from, PrefixCursor{"sk-"}, ExprOf("OPENAI_KEY"));
}

std::optional<Span> StripeKey(std::string_view text, std::size_t from) {
  static const auto& bounded = Re("sk_live_[A-Za-z0-9]{24}");
  return FindExtending(text, from, PrefixCursor{"sk_live_"}, bounded, IsAlnum);
}

std::optional<Span> PrivateKeyBlock(std::string_view text, std::size_t from) {
  return FindBounded(text, from, PrefixCursor{"-----BEGIN "}, ExprOf("PRIVATE_KEY_BLOCK"));
}

// "(?:postgres|mysql|mongodb)://[^:]+:[^@]+@": after the scheme, the user part runs to the
// first ":" (and must not be empty), the password from the next character to the first "@"
// after it (and must not be empty either). The first ":" and "@" are remembered between
// scheme occurrences, so crafted text cannot make the search quadratic.
std::optional<Span> DBConnectionString(std::string_view text, std::size_t from) {
  PrefixCursor cursor{"postgres://", "mysql://", "mongodb://"};
  std::size_t colon = npos, colonFrom = npos;
  std::size_t at = npos, atFrom = npos;
  auto firstFrom = [&](char c, std::size_t start, std::size_t& memo, std::size_t& memoFrom) {
    if (memoFrom == npos || start < memoFrom || (memo != npos && memo < start)) {
      memo = text.find(c, start);
      memoFrom = start;
    }
    return memo;
  };
  for (auto [p, k] = cursor.Next(text, from); p != npos; std::tie(p, k) = cursor.Next(text, p + 1)) {
    std::size_t userStart = p + cursor.Length(k);
    std::size_t c = firstFrom(':', userStart, colon, colonFrom);
    if (c == npos) return std::nullopt;  // no later scheme has a ":" after it either
    if (c == userStart) continue;
    if (c + 1 >= text.size()) return std::nullopt;
    if (text[c + 1] == '@') continue;
    std::size_t a = firstFrom('@', c + 2, at, atFrom);
    if (a == npos) return std::nullopt;
    return Span{p, a + 1};
  }
  return std::nullopt;
}

// Starts only at a digit 3-6 and spans at most 19 characters, so the engine's own search is
// linear here.
std::optional<Span> CreditCard(std::string_view text, std::size_t from) {
  return RegexFind(ExprOf("CREDIT_CARD"), text, from);
}

}  // namespace finders

namespace finders {
namespace {
const boost::regex& ExprOf(std::string_view type) {
  for (const auto& p : Patterns())
    if (p.Type == type) return *p.Regex;
  std::abort();
}
}  // namespace
}  // namespace finders

const std::vector<LegacyPattern>& Patterns() {
  static const std::vector<LegacyPattern> table = {
      {"AWS_ACCESS_KEY", &ReT("AKIA[A-Z0-9]{16}"), finders::AwsAccessKey},
      {"AWS_SECRET_KEY", &ReT("(?i)aws[_\\-" CORVD_SPACE "]?secret[_\\-" CORVD_SPACE "]?[a-z0-9\\-_/+]{39,40}"),
       finders::AwsSecretKey},
      {"GITHUB_TOKEN", &ReT("(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{36,255}"), finders::GithubToken},
      {"ANTHROPIC_KEY", &ReT("sk-ant-[a-z0-9\\-_]{32,}"), finders::AnthropicKey},
      {"OPENAI_KEY", &ReT("sk-[A-Za-z0-9]{48}"), finders::OpenAIKey},
      {"STRIPE_KEY", &ReT("sk_live_[A-Za-z0-9]{24,}"), finders::StripeKey},
      {"PRIVATE_KEY_BLOCK", &ReT("-----BEGIN (?:RSA|EC|OPENSSH|PGP) PRIVATE KEY"), finders::PrivateKeyBlock},
      {"DB_CONNECTION_STRING", &ReT("(?:postgres|mysql|mongodb)://[^:]+:[^@]+@"), finders::DBConnectionString},
      {"CREDIT_CARD",
       &ReT("\\b[3-6][0-9]{3}[" CORVD_SPACE "\\-]?[0-9]{4}[" CORVD_SPACE "\\-]?[0-9]{4}[" CORVD_SPACE
            "\\-]?[0-9]{4}\\b"),
       finders::CreditCard},
  };
  return table;
}

std::string ReplaceAll(const LegacyPattern& p, std::string_view text, std::string_view replacement) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = p.Find(text, pos);
    if (!m) break;
    out.append(text.substr(pos, m->begin - pos));
    out.append(replacement);
    pos = m->end > m->begin ? m->end : m->begin + 1;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

namespace {

constexpr std::size_t kMinEntropyWord = 20;
constexpr double kEntropyThreshold = 4.5;

// Unicode white space, as word splitting elsewhere in the system reads it.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

double ShannonEntropy(std::string_view text) {
  if (text.empty()) return 0;
  std::unordered_map<char32_t, std::size_t> counts;
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto d = base::utf8::DecodeRune(text, i);
    ++counts[d.rune];
    ++total;
    i += d.size;
  }
  double h = 0;
  for (const auto& [r, n] : counts) {
    double p = static_cast<double>(n) / static_cast<double>(total);
    h -= p * std::log2(p);
  }
  return h;
}

bool hasHighEntropyWord(std::string_view text) {
  // The white-space character at i and its length; 0 when the character there is no space.
  auto spaceAt = [&](std::size_t i) -> std::size_t {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    auto d = base::utf8::DecodeRune(text, i);
    return IsSpaceRune(d.rune) ? d.size : 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip a run of white space, then take the word up to the next one.
    if (std::size_t n = spaceAt(i)) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && spaceAt(i) == 0) ++i;
    std::string_view word = text.substr(start, i - start);
    if (word.size() < kMinEntropyWord) continue;
    // The UUID expression is anchored at both ends, so only a 36-byte word can match it.
    if (word.size() == 36 && boost::regex_search(base::ToLower(word), UUIDWord())) continue;
    if (base::HasPrefix(word, "http://") || base::HasPrefix(word, "https://") || base::HasPrefix(word, "ftp://"))
      continue;
    if (ShannonEntropy(word) > kEntropyThreshold) return true;
  }
  return false;
}

namespace {

const boost::json::string* TextOf(const boost::json::value& item) {
  const auto* o = item.if_object();
  if (!o) return nullptr;
  const auto* type = o->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "text") return nullptr;
  const auto* text = o->if_contains("text");
  return text && text->is_string() ? &text->get_string() : nullptr;
}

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
  std::map<std::string, const LegacyPattern*, std::less<>> byType;
  for (const auto& p : Patterns()) byType[p.Type] = &p;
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
      if (it == byType.end()) continue;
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

}  // namespace

ScanResult Scan(const Config& cfg, const mcp::CallToolResult* result) {
  ScanResult out;
  if (!cfg.Enabled || !result) return out;
  const std::string text = extractText(result);
  Action overall(kActionLog);
  const auto& table = BuiltinPatterns();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& p = table[i];
    bool found = false;
    if (p.EntropyOnly) {
      found = hasHighEntropyWord(text);
    } else {
      const auto& lp = Patterns()[i];
      if (p.Type == "CREDIT_CARD") {
        auto m = lp.Find(text, 0);
        found = m && luhn(std::string_view(text).substr(m->begin, m->end - m->begin));
      } else {
        found = lp.Find(text, 0).has_value();
      }
    }
    if (!found) continue;
    Action action;
    if (auto it = cfg.PatternActions.find(p.Type); it != cfg.PatternActions.end())
      action = it->second;
    else
      action = DefaultAction(p.Severity);
    Detection d{.PatternType = p.Type, .Severity = p.Severity, .Action = action, .MatchedAt = 0};
    if (ActionRank(d.Action) > ActionRank(overall)) overall = d.Action;
    out.detections.push_back(std::move(d));
  }
  if (out.detections.empty()) return out;
  out.action = overall;
  if (overall == kActionRedact) out.redacted = redactResult(*result, out.detections);
  return out;
}

}  // namespace corvd::scanner::legacy
