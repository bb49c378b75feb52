#pragma once
// The scanner as it stood on Boost.Regex with hand-written linear finders, kept only as the
// reference the RE2 scanner is checked against until it is removed.
#include <boost/regex.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/scanner.hpp"

namespace corvd::scanner::legacy {

using FindFunc = std::optional<Span> (*)(std::string_view text, std::size_t from);

struct LegacyPattern {
  std::string Type;
  const boost::regex* Regex = nullptr;
  FindFunc Find = nullptr;
};

// The nine expression patterns in table order.
const std::vector<LegacyPattern>& Patterns();

// The leftmost match of re at or after from by the backtracking engine alone.
std::optional<Span> RegexFind(const boost::regex& re, std::string_view text, std::size_t from);
std::string ReplaceAll(const LegacyPattern& p, std::string_view text, std::string_view replacement);

ScanResult Scan(const Config& cfg, const mcp::CallToolResult* result);
bool hasHighEntropyWord(std::string_view text);
double ShannonEntropy(std::string_view text);

}  // namespace corvd::scanner::legacy
