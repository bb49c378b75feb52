#pragma once
// Pieces of JSON text exactly as they arrived. The guard hashes and audits a call's arguments
// as the client wrote them and passes tool definitions on byte for byte, which a parsed value
// written out again would not give. The text must already be known to be valid JSON.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace corvd::guard {

// The text of member key of the object text (the last one when the key repeats); nullopt when
// the text is no object or has no such member.
std::optional<std::string_view> RawMember(std::string_view objectText, std::string_view key);
// Calls f with each member's key (escapes decoded) and value text, in order; false when the
// text is no object.
bool ForEachRawMember(std::string_view objectText, const std::function<void(std::string_view, std::string_view)>& f);
// The texts of the elements of the array text; nullopt when the text is no array.
std::optional<std::vector<std::string_view>> RawElements(std::string_view arrayText);
// Whether text is one JSON value and nothing else (space around it aside), read as the guard's
// parser reads it (invalid UTF-8 and lone surrogate escapes allowed). Builds nothing: a text of
// many megabytes costs no memory beyond the parser's stack.
bool IsJSONText(std::string_view text);

}  // namespace corvd::guard
