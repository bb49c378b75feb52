/*
 * Searches, trims, splits, joins and escapes text, byte by byte except where an empty separator
 * makes SplitN step by UTF-8 sequence. Functions that return a string_view, alone or in a pair,
 * point into the caller's text, which must outlive the result; those that return strings make
 * copies. Split is SplitN without a limit.
 */
#include "base/strings.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace corvd::base {

namespace {

// Does not depend on the locale and, unlike std::isspace, is defined for negative char values.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Bytes of multi-byte UTF-8 sequences lie outside A to Z, so they pass through unchanged.
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// Removes one occurrence at most: "aab" without the prefix "a" is "ab".
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  std::size_t b = s.find_first_not_of(cutset);
  // Without this, a text made up wholly of cutset bytes would reach substr with npos. Past it, e
  // is found too and is at least b.
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

// An empty sub is found at position 0, so the answer is then true, even for an empty s.
bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), AsciiUpper);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since std::equal takes its length from a alone and would
  // read past a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  // With an empty separator an empty s gives no pieces, while any other separator gives one empty
  // piece.
  if (sep.empty()) {
    std::size_t i = 0;
    while (i < s.size()) {
      // The limit leaves room for one more piece, which takes the rest undivided.
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      std::size_t size = utf8::DecodeRune(s, i).size;
      out.emplace_back(s.substr(i, size));
      // The loop ends only because the decoder reports a size above zero.
      i += size;
    }
    return out;
  }
  std::size_t start = 0;
  // Stops one piece short of n, as the rest is added after the loop: "a,b,c" with n = 2 gives "a"
  // and "b,c".
  while (n <= 0 || static_cast<int>(out.size()) < n - 1) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsAsciiSpace(s[i])) ++i;
    // White space at the end of s leaves an empty run here, which is not a field.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at start again and again without moving on.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  // The search goes on in s behind the match, never in the inserted text: "aaa" with "aa" replaced
  // by "b" is "ba".
  for (std::size_t pos; (pos = s.find(from, start)) != std::string_view::npos; start = pos + from.size()) {
    out.append(s.substr(start, pos - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view s, std::string_view sep) {
  std::size_t pos = s.find(sep);
  if (pos == std::string_view::npos) return std::nullopt;
  // Later separators stay in the second part: "a=b=c" cut at "=" gives "a" and "b=c".
  return std::pair{s.substr(0, pos), s.substr(pos + sep.size())};
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass over the input means that the '&' of an escape just written is not escaped
  // again.
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace corvd::base
