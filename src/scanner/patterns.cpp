#include "scanner/patterns.hpp"

#include "scanner/finders.hpp"

namespace corvd::scanner {
namespace {

// RE2's \s, spelled out: Boost's would also take the vertical tab.
#define CORVD_SPACE "\\t\\n\\f\\r "

const auto kFlags = boost::regex::perl | boost::regex::no_mod_s;

const boost::regex& Re(const char* expr) {
  // Leaked on purpose: the expressions live for the whole program and are read from any thread.
  return *new boost::regex(expr, kFlags);
}

struct Table {
  std::vector<Pattern> patterns;
  Table() {
    patterns = {
        {"AWS_ACCESS_KEY", "critical", &Re("AKIA[A-Z0-9]{16}"), false, finders::AwsAccessKey},
        {"AWS_SECRET_KEY", "critical",
         &Re("(?i)aws[_\\-" CORVD_SPACE "]?secret[_\\-" CORVD_SPACE "]?[a-z0-9\\-_/+]{39,40}"), false,
         finders::AwsSecretKey},
        {"GITHUB_TOKEN", "critical", &Re("(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{36,255}"), false, finders::GithubToken},
        {"ANTHROPIC_KEY", "critical", &Re("sk-ant-[a-z0-9\\-_]{32,}"), false, finders::AnthropicKey},
        {"OPENAI_KEY", "critical", &Re("sk-[A-Za-z0-9]{48}"), false, finders::OpenAIKey},
        {"STRIPE_KEY", "critical", &Re("sk_live_[A-Za-z0-9]{24,}"), false, finders::StripeKey},
        {"PRIVATE_KEY_BLOCK", "critical", &Re("-----BEGIN (?:RSA|EC|OPENSSH|PGP) PRIVATE KEY"), false,
         finders::PrivateKeyBlock},
        {"DB_CONNECTION_STRING", "high", &Re("(?:postgres|mysql|mongodb)://[^:]+:[^@]+@"), false,
         finders::DBConnectionString},
        {"CREDIT_CARD", "high",
         &Re("\\b[3-6][0-9]{3}[" CORVD_SPACE "\\-]?[0-9]{4}[" CORVD_SPACE "\\-]?[0-9]{4}[" CORVD_SPACE
             "\\-]?[0-9]{4}\\b"),
         false, finders::CreditCard},
        {"HIGH_ENTROPY_STRING", "medium", nullptr, true, nullptr},
    };
  }
};

}  // namespace

int ActionRank(std::string_view action) {
  if (action == kActionBlock) return 4;
  if (action == kActionApproval) return 3;
  if (action == kActionRedact) return 2;
  if (action == kActionLog) return 1;
  return 0;
}

const std::vector<Pattern>& BuiltinPatterns() {
  static const Table table;
  return table.patterns;
}

Action DefaultAction(std::string_view severity) {
  if (severity == "critical") return std::string(kActionBlock);
  if (severity == "high") return std::string(kActionRedact);
  return std::string(kActionLog);
}

bool Matches(const Pattern& p, std::string_view text) {
  return p.Find && p.Find(text, 0).has_value();
}

std::string ReplaceAll(const Pattern& p, std::string_view text, std::string_view replacement) {
  if (!p.Find) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = p.Find(text, pos);
    if (!m) break;
    out.append(text.substr(pos, m->begin - pos));
    out.append(replacement);
    // No pattern matches the empty text, so a match always moves on.
    pos = m->end > m->begin ? m->end : m->begin + 1;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

namespace detail {

const boost::regex& CredentialNameAnywhere() {
  static const auto& re = Re(
      "(?i)(api[-_]?key|api[-_]?token|access[-_]?token|secret[-_]?key|secret[-_]?token|auth[-_]?token|bearer[-_]?token|"
      "private[-_]?key|password|passwd|credential)");
  return re;
}
const boost::regex& CredentialNameAtEnd() {
  static const auto& re = Re("(?i)(token|secret|key|password|passwd|credential)s?\\z");
  return re;
}
const boost::regex& CredentialFlag() {
  static const auto& re =
      Re("(?i)\\A-{1,2}[a-z0-9_-]*(token|key|secret|password|passwd|credential|api)[a-z0-9_-]*=(.+)\\z");
  return re;
}
const boost::regex& TokenShapedValue() {
  static const auto& re = Re("\\A[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\z");
  return re;
}
const boost::regex& UUIDWord() {
  static const auto& re = Re("\\A[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\\z");
  return re;
}

bool Search(const boost::regex& re, std::string_view text) {
  try {
    return boost::regex_search(text.begin(), text.end(), re, boost::match_default | boost::match_any);
  } catch (const std::exception&) {
    return false;
  }
}

bool SearchFirst(const boost::regex& re, std::string_view text,
                 boost::match_results<std::string_view::const_iterator>& m) {
  try {
    return boost::regex_search(text.begin(), text.end(), m, re);
  } catch (const std::exception&) {
    return false;
  }
}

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

}  // namespace detail

}  // namespace corvd::scanner
