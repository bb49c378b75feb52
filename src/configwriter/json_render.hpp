#pragma once
// Writing JSON values into a client file the way the file is already written: its indentation,
// line ends, key-value separator, inline or broken arrays, and the escapes it uses. A value
// that replaces another takes the old one's layout wherever their shapes agree, and its
// unchanged parts keep their bytes; nothing is escaped that the file does not escape (no
// "\u003c" for "<").
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "configwriter/json_text.hpp"

namespace corvd::configwriter {

struct JsonStyle {
  std::string indent = "  ";   // one level
  std::string newline = "\n";  // "\r\n" in files written so
  std::string colon = ": ";    // between a key and its value
  std::string between = ", ";  // between the members of a container written on one line
  bool inlineArrays = false;   // arrays of plain values written on one line
  bool htmlEscapes = false;    // "<", ">" and "&" as \u003c, \u003e and \u0026
  bool asciiOnly = false;      // every character past ASCII as a \u escape
};

// The style of an existing document (its text and blanked text); the writer's own for "{}".
JsonStyle StyleOf(std::string_view text, std::string_view blanked);

// The string literal of s in the style: only '"', '\\' and control characters escaped (and what
// the style adds); invalid UTF-8 written as U+FFFD.
void AppendJsonString(std::string& out, std::string_view s, const JsonStyle& st);

// v written where a line indented by lineIndent holds it; oneLine: no line break at all.
std::string RenderValue(const boost::json::value& v, const JsonStyle& st, const std::string& lineIndent,
                        bool oneLine = false);

// v written in place of an old value (its text and blanked text, of the same length): an equal
// value keeps the old bytes; members and elements that the two share keep their spacing and
// comments (members by name, elements by place), new ones are spaced like their neighbours.
std::string RenderLike(const boost::json::value& v, std::string_view oldText, std::string_view oldBlanked,
                       const JsonStyle& st, const std::string& lineIndent);

// The space before a new member of c placed next to member i, like its neighbours': a line of
// its own at their indentation, or their spacing on one line.
std::string NewMemberLead(std::string_view text, std::string_view blanked, const ContainerSpan& c, std::size_t i,
                          const JsonStyle& st);
// The key-value separator of a new member modelled on m (its own, when it holds no comment).
std::string NewMemberColon(std::string_view text, std::string_view blanked, const MemberSpan& m, const JsonStyle& st);
// m's own key-value separator; nullopt when it holds a comment.
std::optional<std::string> MemberColon(std::string_view text, std::string_view blanked, const MemberSpan& m);
// The indentation of a member whose leading space is lead ("" when it has no line break).
std::string IndentAfter(std::string_view lead, const std::string& fallback);

}  // namespace corvd::configwriter
