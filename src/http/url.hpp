#pragma once
// Small URL helpers: percent-decoding, query strings.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvd::http {

// The value of one hexadecimal digit; -1 for any other character.
int HexDigitValue(char c);
// RFC 3986's unreserved characters: letters, digits, "-", ".", "_" and "~".
bool IsUnreservedChar(unsigned char c);

// Decodes %XX escapes; plusAsSpace also turns '+' into ' ' (query strings). nullopt on a bad escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);
// Escapes for a query component ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);
// Escapes for one path segment ("a/b c" -> "a%2Fb%20c").
std::string PathEscape(std::string_view s);

// The decoded key/value pairs of a query string, in order; a key may repeat.
class QueryValues {
 public:
  QueryValues() = default;
  // Parses "a=1&b=2&a=3"; pairs with a bad escape are skipped.
  static QueryValues Parse(std::string_view rawQuery);

  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  // "a=1&b=2" with query escaping, in order.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace corvd::http
