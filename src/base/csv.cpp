/*
 * Writes one comma-separated record: AppendRecord asks FieldNeedsQuotes about each field, then
 * copies it bare or between quotes.
 */
#include "base/csv.hpp"

#include "base/utf8.hpp"

namespace corvd::base::csv {

bool FieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Just the first rune matters here; the empty field has already returned above.
  return utf8::IsSpace(utf8::DecodeRune(field).rune);
}

void AppendRecord(std::string& out, const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    std::string_view f = fields[i];
    if (!FieldNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // The field a"b becomes "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

}  // namespace corvd::base::csv
