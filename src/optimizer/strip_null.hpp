#pragma once
// Null stripping: members whose value is null, the empty string, an empty object or an empty
// array carry nothing a model needs, and cost tokens.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::optimizer {

// Objects lose their empty members (judged before the member's own stripping, so an object
// of nulls stays as {}); arrays keep every element, each stripped; scalars stay.
boost::json::value StripNullEmpty(const boost::json::value& v);

struct StrippedJSON {
  std::string text;
  bool shorter = false;
};
// The stripped text as compact JSON (members in byte order, numbers as 64-bit floats in
// their shortest form) and whether it is shorter than text; the parse error for a text that
// is not JSON.
base::Result<StrippedJSON> StripNullEmptyJSON(std::string_view text);

namespace detail {
// The same through the general parser's tree of values: what StripNullEmptyJSON does for
// texts the flat reading leaves to it, and what it is checked against.
base::Result<StrippedJSON> StripNullEmptyJSONGeneral(std::string_view text);
}  // namespace detail

}  // namespace corvd::optimizer
