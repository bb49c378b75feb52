#pragma once
// The forms of a tool result a scan reads. Included by the package's own sources only.
//
// A scan looks at the text items' texts, each followed by a line feed, and then at the result's
// compact JSON form. Most of that form repeats the texts with some characters escaped, so a scan
// reads the texts once and of the JSON form only what can hold more: its frame and other items
// (jsonFormEdges), the words at each text's edges, which run into the frame, and the words that
// escaping changes (hasHighEntropyEscapedWord).
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "mcp/types.hpp"

namespace corvd::scanner::detail {

// The item's text when it is a text item.
const boost::json::string* textOf(const boost::json::value& item);

// The whole text the scan reads: each text item's text and a line feed, then the compact JSON.
std::string extractText(const mcp::CallToolResult* result);

// The compact JSON form with each text item's text cut to its edges: up to and with its first
// white space left unescaped there, then from its last one on.
std::string jsonFormEdges(const mcp::CallToolResult& result);

// Where the unescaped white space of a text's JSON form (the space and the Unicode spaces other
// than U+2028 and U+2029; line feeds and tabs become escapes) first ends and last begins.
struct JsonWordEdges {
  bool hasSpace = false;
  std::size_t firstEnd = 0;
  std::size_t lastStart = 0;
};
JsonWordEdges jsonWordEdges(std::string_view s);

// True when a word of s's JSON form that lies in [from, to) (both ends at such white space) and
// holds an escaped character is a high-entropy word. Words without one are words of the plain
// text as well.
bool hasHighEntropyEscapedWord(std::string_view s, std::size_t from, std::size_t to);

// Whether a word of the text could hold enough distinct characters to be a high-entropy word, as
// the plain text and in its JSON form: false when the whole text holds too few. Text made of a
// few characters repeated (crafted or binary-like) is then passed over in one cheap read.
struct PassingWords {
  bool plain = true;
  bool json = true;
};
PassingWords passingWordsPossible(std::string_view text);

}  // namespace corvd::scanner::detail
