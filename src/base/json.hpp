#pragma once
// The one JSON writer of the system. Its byte form is what peers and stored files expect:
// <, >, & and U+2028/U+2029 escaped as \u003c etc.; invalid UTF-8 written as U+FFFD;
// object members in the order they hold (described structs in field order, std::map sorted);
// numbers in the shortest round-trip form (1, not 1.0; exponent form only outside 1e-6..1e21).
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/error.hpp"

namespace corvd::base::json {

// Compact form, no trailing line feed.
std::string Marshal(const boost::json::value& v);
// Indented form: each element on its own line, beginning with prefix and indent per level.
std::string MarshalIndent(const boost::json::value& v, std::string_view prefix, std::string_view indent);
// Compact form followed by one line feed (the form of every REST reply body).
std::string MarshalLine(const boost::json::value& v);

// Any type boost::json::value_from accepts (described structs, maps, vectors, ...).
template <typename T>
std::string MarshalValue(const T& v) {
  return Marshal(boost::json::value_from(v));
}

struct ParseLimits {
  std::size_t maxBytes = 4 << 20;
  std::size_t maxDepth = 64;
};

// Parses untrusted text with a size and depth limit; never throws.
Result<boost::json::value> Parse(std::string_view text, ParseLimits limits = {});

}  // namespace corvd::base::json
