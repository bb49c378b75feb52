#pragma once
// The one JSON writer of the system. Its byte form is what peers and stored files expect:
// <, >, & and U+2028/U+2029 escaped as \u003c etc.; invalid UTF-8 written as U+FFFD;
// object members in the order they hold (described structs in field order, std::map sorted);
// numbers in the shortest round-trip form (1, not 1.0; exponent form only outside 1e-6..1e21).
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::base::json {

// Compact form, no trailing line feed. NaN and infinities have no JSON form; they are
// written as null rather than failing, so a reply is never lost to one bad number.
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

// How a string writes the controls U+0008 and U+000C: as \u0008 and \u000c (Marshal's form) or
// as \b and \f (the form some hashes are defined over).
enum class ControlEscapes { Unicode, Short };

// The JSON string literal of s, quoted and escaped exactly as Marshal writes strings.
std::string QuoteString(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s, ControlEscapes controls = ControlEscapes::Unicode);

// The canonical form, where texts that mean the same give the same bytes: compact, every
// object's members sorted by name in byte order, every number written as the binary64 value it
// reads as (1 and 1.0 alike), strings as AppendQuoted writes them. Hashes of arguments and the
// JSON inside compact-encoding cells are written so.
void AppendSorted(std::string& out, const boost::json::value& v, ControlEscapes controls = ControlEscapes::Unicode);
// A number as Marshal writes it: shortest round-trip digits, exponent form only
// outside 1e-6 <= |f| < 1e21 ("1", "1.5", "1e+21", "1e-7"); NaN and infinities as "null".
std::string FormatDouble(double f);

struct ParseLimits {
  std::size_t maxBytes = 4 << 20;
  std::size_t maxDepth = 64;
};

// Parses untrusted text with a size and depth limit; never throws. Errors read
// "json: <reason>" (kind InvalidArgument). Invalid UTF-8 inside strings is accepted and
// each bad byte becomes U+FFFD, as Marshal would write it. A "\u" escape of a UTF-16
// surrogate that is not half of a pair (JavaScript writes one for a string cut inside an
// emoji) is valid JSON and reads as U+FFFD, as the peers' own decoders read it.
Result<boost::json::value> Parse(std::string_view text, ParseLimits limits = {});
// The same for the first JSON value of text; whatever follows it is not read.
Result<boost::json::value> ParseFirst(std::string_view text, ParseLimits limits = {});
// text with every unpaired surrogate escape written as "\ufffd" (same length, so offsets in
// errors still point into the original); nullopt when there is none. For callers that must
// feed a parser of their own.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text);
// The member key of the top-level object of a text that may not parse as a whole (cut short or
// broken after the member), found by a tolerant scan, when its value is a number or a string;
// nullopt otherwise. Used to give an error reply the id of a request that could not be read.
std::optional<boost::json::value> RecoverTopLevelMember(std::string_view text, std::string_view key);

// The kind of a value as a decoding message names it ("object", "array", "string", "bool", "null",
// "number").
std::string_view KindName(const boost::json::value& v);

}  // namespace corvd::base::json
