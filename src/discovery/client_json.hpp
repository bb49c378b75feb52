#pragma once
// A client file's JSON text read as its client reads it: strict JSON, or, for a client whose
// descriptor says so (commentsAllowed), JSON with "//" and "/* */" comments, trailing commas
// and a leading byte-order mark.
//
// Comments are read by blanking: the text with every comment, the byte-order mark and every
// trailing comma replaced by spaces (line ends kept) is strict JSON of the same length, so an
// offset in one is the same place in the other (the configuration writer edits files so).
#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::discovery {

// The blanked text; strict text is returned as it is. A comment that does not end is an error.
base::Result<std::string> BlankComments(std::string_view text, bool commentsAllowed);

// Scanning helpers over JSON text, shared with the configuration writer's editor: JSON white
// space, and the end of the string literal that opens at s[pos] (after its closing quote).
bool IsJSONSpace(char c);
std::size_t SkipJSONString(std::string_view s, std::size_t pos);

// Parses a client file, with room for the large files some clients keep. Errors read
// "json: <reason>".
base::Result<boost::json::value> ParseClientJSON(std::string_view content, bool commentsAllowed = false);

}  // namespace corvd::discovery
