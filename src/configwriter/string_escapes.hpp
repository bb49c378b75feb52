#pragma once
// How a user wrote the strings of an entry, without what they hold: for each string value (keys
// are kept by the layout itself), which characters were written as escapes and in which form, so
// that an entry given back writes "caf\u00e9" where the user did and "déjà" where they did not.
// No character is kept: only its place in the string and the escape's form ("\u" with lower- or
// upper-case digits, or "\/").
#include <string>
#include <string_view>

namespace corvd::configwriter {

// The escapes of the string values of a JSON value's text (comments allowed), one line per
// string value in text order.
std::string EscapesOf(std::string_view text);

// The value's text (as the writer rendered it) with each string value written with the escapes
// kept; the text as it is when its strings do not match the kept ones in number.
std::string WithEscapes(std::string_view text, std::string_view escapes);

}  // namespace corvd::configwriter
