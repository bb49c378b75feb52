#pragma once
// Where each member of a client file's JSON text lies, so that one member can be changed
// without touching the bytes of any other. Positions are found in the blanked text
// (discovery/client_json.hpp: comments and trailing commas replaced by spaces), which is strict
// JSON of the same length as the text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvd::configwriter {

// One member of an object (or element of an array: key is empty and keyBegin == keyEnd ==
// valueBegin) in the blanked text.
struct MemberSpan {
  std::size_t keyBegin = 0, keyEnd = 0;  // the key as written, quotes included
  std::size_t valueBegin = 0, valueEnd = 0;
  std::size_t comma = std::string_view::npos;  // the comma after the value, if any
  std::string key;                             // decoded
};

// An object or array of the blanked text, from its opening to its closing bracket.
struct ContainerSpan {
  std::size_t open = 0, close = 0;
  std::vector<MemberSpan> members;

  // Where member i's leading space (and comments) begins: after the comma before it, or the
  // opening bracket.
  std::size_t LeadBegin(std::size_t i) const { return i == 0 ? open + 1 : members[i - 1].comma + 1; }
  // Where the space before the closing bracket begins.
  std::size_t ClosingBegin() const;
  // The last member named key; nullptr when none.
  const MemberSpan* Find(std::string_view key) const;
};

// Scans the object or array that opens at blanked[open]. The text must be valid (blanked) JSON.
ContainerSpan ScanContainer(std::string_view blanked, std::size_t open);
// The first position at or after pos that is not white space.
std::size_t SkipSpace(std::string_view blanked, std::size_t pos);
// The end of the value that starts at blanked[pos].
std::size_t SkipValue(std::string_view blanked, std::size_t pos);

// The position of a trailing comma (one that only space and comments separate from the closing
// bracket, blanked in the blanked text) in text[from, to); npos when none.
std::size_t TrailingComma(std::string_view text, std::size_t from, std::size_t to);
// The white space at the end of text[begin, end) after its last comment (text and blanked are
// the original and blanked texts): what separates the last comment, or the bracket, from
// what follows.
std::string_view SpaceTail(std::string_view text, std::string_view blanked, std::size_t begin, std::size_t end);
// The indentation of the line that holds text[pos].
std::string LineIndent(std::string_view text, std::size_t pos);

}  // namespace corvd::configwriter
