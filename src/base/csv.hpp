#pragma once
// Comma-separated records in the form the dashboard's spreadsheet downloads were made with:
// a field is quoted when it holds a comma, a double quote, a carriage return or a line feed,
// when it begins with a white-space character (Unicode's), or when it is exactly "\."; inside
// quotes a double quote is doubled and line breaks stay as they are. Empty fields are bare.
// Each record ends with a line feed.
#include <string>
#include <string_view>
#include <vector>

namespace corvd::base::csv {

bool FieldNeedsQuotes(std::string_view field);
// Appends one record and its line feed.
void AppendRecord(std::string& out, const std::vector<std::string_view>& fields);

}  // namespace corvd::base::csv
