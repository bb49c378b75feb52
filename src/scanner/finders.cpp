#include "scanner/finders.hpp"

#include <array>
#include <vector>

namespace corvd::scanner::finders {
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

const boost::regex& ExprOf(std::string_view type) {
  for (const auto& p : BuiltinPatterns())
    if (p.Type == type) return *p.Regex;
  std::abort();  // the table always holds the type
}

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
  return detail::RegexFind(ExprOf("CREDIT_CARD"), text, from);
}

}  // namespace corvd::scanner::finders
