/*
 * Converts between raw text and its percent-encoded form, and builds query-string handling on top
 * of that. QueryValues::Parse cuts the raw string at '&' and '=' first and decodes the pieces
 * afterwards, so an escaped separator such as %26 stays part of its value. Encode goes the other
 * way through Escape, whose flag chooses '+' or %20 for a space. Lookups scan the pairs in order.
 */
#include "http/url.hpp"

namespace corvd::http {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreservedChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

namespace {

std::string Escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Taking bytes as unsigned keeps those above 0x7F non-negative, so c >> 4 below is a valid
  // index.
  for (unsigned char c : s) {
    if (IsUnreservedChar(c)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first: '/' is 0x2F, so it gives hex[2] and hex[15], "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" has size 2, so 0 + 2 >= 2 rejects it before s[i + 2]
      // is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plusAsSpace && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, true);
}
std::string PathEscape(std::string_view s) {
  return Escape(s, false);
}

QueryValues QueryValues::Parse(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // The first '=' splits the pair, so "a=b=c" gives a and "b=c"; a pair without '=' gets an
    // empty value.
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto dk = PercentDecode(k, true);
    auto dv = PercentDecode(v, true);
    if (!dk || !dv) continue;
    q.Add(std::move(*dk), std::move(*dv));
  }
  return q;
}

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return {};
}

bool QueryValues::Has(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return true;
  return false;
}

std::vector<std::string> QueryValues::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_)
    if (k == key) out.push_back(v);
  return out;
}

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace corvd::http
